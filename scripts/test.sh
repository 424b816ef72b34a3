#!/usr/bin/env bash
# Installs what is missing, checks the style, builds and runs every test: the
# unit and integration suites in a normal build, again under
# AddressSanitizer+UBSan and under ThreadSanitizer, the fuzz targets on their
# corpora, then the browser tests of the page, the .deb package, and last the
# Windows build with its portable suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
export KORVEL_JOBS=${KORVEL_JOBS:-$(nproc)}
status=0

echo "== style"
start=$(date +%s)
bash scripts/check-style.sh || status=1
echo "== style check took $(($(date +%s) - start)) s"

run_suite() {
  local kind=$1 dir=$2
  shift 2
  echo "== $kind build"
  bash scripts/build.sh "$kind"
  echo "== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$KORVEL_JOBS" --timeout 600 "$@" || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite release build
run_suite asan build-asan -LE no_sanitize
run_suite tsan build-tsan -LE no_sanitize

# The fuzz targets are built (so their build cannot rot) and replay their
# corpora once; fuzzing for longer is by hand (fuzz/CMakeLists.txt).
echo "== fuzz targets"
start=$(date +%s)
if bash scripts/build.sh fuzz; then
  for fuzzer in build-fuzz-check/fuzz/korvel_fuzz_*; do
    name=${fuzzer##*/korvel_fuzz_}
    if ! out=$("$fuzzer" -runs=0 "fuzz/corpus/$name" 2>&1); then
      printf '%s\n' "$out" | tail -n 30
      echo "!! $fuzzer failed on its corpus" >&2
      status=1
    fi
  done
else
  status=1
fi
echo "== fuzz stage took $(($(date +%s) - start)) s"

if [ -f tests/frontend/package.json ]; then
  echo "== browser tests"
  bash tests/frontend/run.sh || status=1
fi

echo "== debian package"
if deb=$(bash scripts/package-deb.sh); then
  bash scripts/check-deb.sh "$deb" || status=1
else
  status=1
fi

echo "== windows build and tests (wine64)"
start=$(date +%s)
bash scripts/windows/test.sh || status=1
echo "== windows stage took $(($(date +%s) - start)) s"
exit $status
