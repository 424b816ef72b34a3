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

# Each stage's time, printed together at the end.
times=()
start=$(date +%s)
begin=$start
took() {
  local now
  now=$(date +%s)
  times+=("$(printf '%-22s %5d s' "$1" $((now - start)))")
  echo "== $1 took $((now - start)) s"
  start=$now
}

echo "== style"
bash scripts/check-style.sh || status=1
took "style"

run_suite() {
  local kind=$1 dir=$2
  shift 2
  echo "== $kind build"
  bash scripts/build.sh "$kind"
  echo "== $kind tests"
  ctest --test-dir "$dir" --output-on-failure -j "$KORVEL_JOBS" --timeout 600 "$@" || status=1
  took "$kind build and tests"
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
took "fuzz"

if [ -f tests/frontend/package.json ]; then
  echo "== browser tests"
  bash tests/frontend/run.sh || status=1
  took "browser tests"
fi

echo "== debian package"
if deb=$(bash scripts/package-deb.sh); then
  bash scripts/check-deb.sh "$deb" || status=1
else
  status=1
fi
took "debian package"

echo "== windows build and tests (wine64)"
bash scripts/windows/test.sh || status=1
took "windows stage"

echo "== stage times"
printf '   %s\n' "${times[@]}"
printf '   %-22s %5d s\n' total $(($(date +%s) - begin))
echo "   status $status"
exit $status
