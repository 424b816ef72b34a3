#!/usr/bin/env bash
# The Windows stage of the test command: builds the target libraries (cached
# outside the checkout), cross-builds Korvel and runs its portable suites under
# wine64, headless, in a private Wine prefix. Prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/../.."
export KORVEL_JOBS=${KORVEL_JOBS:-$(nproc)}
export KORVEL_WINEPREFIX=${KORVEL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-wine}
export WINEDEBUG=-all
t0=$(date +%s)

echo "-- libraries for the target"
bash scripts/windows/build-deps.sh
t1=$(date +%s)

echo "-- cross build"
bash scripts/windows/build.sh
t2=$(date +%s)

# The prefix is made once, before anything else runs in it, and one Wine
# server is kept up for the whole stage: many tests starting at once on a
# fresh prefix would otherwise race to make it and to start the server, and a
# test whose Wine never started fails with no output at all.
echo "-- wine prefix"
wine_dir=$(dirname "$(readlink -f "$(command -v wine64 || echo /usr/lib/wine/wine64)")")
export WINEPREFIX=$KORVEL_WINEPREFIX
scripts/windows/wine-run.sh --prepare
"$wine_dir/wineserver" -p 2>/dev/null || true  # (one already up serves as well)
trap '"$wine_dir/wineserver" -k 2>/dev/null || true' EXIT
# Wine must run a program at all before its results mean anything.
helper=build-windows/tests/platform/korvel_child_helper.exe
if ! out=$(scripts/windows/wine-run.sh "$helper" args ok 2>/dev/null) || [ "$(printf %s "$out" | tr -d '\r')" != ok ]; then
  echo "!! wine64 cannot run a test program; Windows suites not run" >&2
  exit 1
fi
t3=$(date +%s)

echo "-- portable suites under wine64"
status=0
# Their service imitations and proxies run on the Linux side, which Wine
# programs reach at 127.0.0.1: one control port for the whole stage, through
# which each suite starts its own (tests/support/test_servers.h). The Linux
# build in build/ supplies it.
control=$(mktemp)
trap '"$wine_dir/wineserver" -k 2>/dev/null || true; exec 4>&- 2>/dev/null || true; rm -f "$control"' EXIT
if [ -x build/tests/imitations/korvel_imitations ]; then
  exec 4> >(exec build/tests/imitations/korvel_imitations --control > "$control")
  for _ in $(seq 1 100); do grep -q '}$' "$control" && break; sleep 0.1; done
  KORVEL_TEST_SERVERS=$(sed -n 's/.*"control":"\([^"]*\)".*/\1/p' "$control")
  export KORVEL_TEST_SERVERS
else
  echo "!! build/ has no Linux build: the suites' cases against servers cannot run" >&2
  status=1
fi
# A suite that times out (Wine stalls now and then when the machine is
# loaded) gets one more try; a failed assertion does not.
ctest --test-dir build-windows --output-on-failure -j "$KORVEL_JOBS" --timeout 300 --repeat after-timeout:2 ||
  status=1
exec 4>&- 2>/dev/null || true  # the control port ends with its input
# The programs themselves, against servers on the Linux side (the Linux build
# in build/ supplies them).
echo "-- programs under wine64"
bash scripts/windows/test-serve.sh || status=1
if [ -x build/bench/fetch/korvel_bench_server ] && [ -x build/tests/imitations/korvel_imitations ]; then
  bash scripts/windows/test-fetch.sh build build-windows/src/main/korvel.exe || status=1
  bash scripts/windows/test-programs.sh build || status=1
  bash scripts/windows/check-zip.sh || status=1
  bash scripts/windows/check-setup.sh || status=1
else
  echo "!! build/ has no Linux build: the Windows programs were not run against a server" >&2
  status=1
fi
t4=$(date +%s)

echo "-- windows stage: libraries $((t1 - t0)) s, build $((t2 - t1)) s, wine start $((t3 - t2)) s, suites $((t4 - t3)) s"
exit $status
