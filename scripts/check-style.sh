#!/usr/bin/env bash
# Fails when the code drifts from the house style: every C++ file under src/,
# tests/, bench/ and fuzz/ must match .clang-format (clang-format 14; fix one
# with `clang-format -i FILE`), the shell scripts must pass shellcheck, and
# the page's modules (frontend/) eslint and prettier, without an import cycle.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tracked files when this is a git checkout, else everything on disk.
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- "$@"
  else
    local pattern
    for pattern in "$@"; do find . -path "./$pattern" -type f | sed 's|^\./||'; done | sort -u
  fi
}

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
  echo "!! clang-format 14 is needed (scripts/install-deps.sh --test)" >&2
  exit 1
fi
command -v shellcheck >/dev/null || { echo "!! shellcheck is needed (scripts/install-deps.sh --test)" >&2; exit 1; }

status=0
mapfile -t cxx < <(list 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
if ! "$format" --dry-run -Werror "${cxx[@]}"; then
  echo "!! C++ files differ from .clang-format (above); run clang-format -i on them" >&2
  status=1
fi

mapfile -t scripts < <(list 'scripts/*.sh' '.ci/run' 'tests/frontend/*.sh')
if ! shellcheck "${scripts[@]}"; then
  echo "!! shellcheck findings (above)" >&2
  status=1
fi
# The page: eslint's recommended rules, prettier's layout and no import cycle,
# with the tools pinned in scripts/page (scripts/install-deps.sh --test installs
# them; a checkout without them gets them here).
page=scripts/page
bash "$page/install.sh" || { echo "!! eslint and prettier could not be installed (npm ci in $page)" >&2; exit 1; }
if ! "$page/node_modules/.bin/eslint" --config "$page/eslint.config.mjs" frontend/; then
  echo "!! eslint findings in frontend/ (above)" >&2
  status=1
fi
if ! "$page/node_modules/.bin/prettier" --config "$page/prettier.config.json" --ignore-path "$page/prettierignore" --check --log-level warn frontend/; then
  echo "!! frontend/ differs from prettier's layout (above); run $page/node_modules/.bin/prettier --config $page/prettier.config.json --ignore-path $page/prettierignore --write frontend/" >&2
  status=1
fi
if ! node "$page/import-cycles.mjs" frontend >/dev/null; then
  echo "!! the page's modules import each other in a circle (above)" >&2
  status=1
fi
[ "$status" = 0 ] && echo "ok   style: ${#cxx[@]} C++ files, ${#scripts[@]} shell scripts, the page's modules"
exit "$status"
