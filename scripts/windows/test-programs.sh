#!/usr/bin/env bash
# korvel.exe under wine64 against the service imitations on the Linux side
# (TLS through Schannel with the imitations' test CA): it is a window program
# that prints "--version" and "--help" all the same, and "probe" prints for
# every link (OK's included) the same JSON as the Linux build.
#   scripts/windows/test-programs.sh [LINUX_BUILD_DIR] [KORVEL_EXE]
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_build=${1:-build}
exe=$(readlink -f "${2:-build-windows/src/main/korvel.exe}")
imitations=$linux_build/tests/imitations/korvel_imitations
linux_korvel=$linux_build/src/main/korvel
for f in "$imitations" "$linux_korvel"; do [ -x "$f" ] || { echo "build $f first (scripts/build.sh)" >&2; exit 2; }; done
[ -f "$exe" ] || { echo "build $exe first (scripts/windows/build.sh)" >&2; exit 2; }
wine_run=$PWD/scripts/windows/wine-run.sh

work=$(mktemp -d)
# shellcheck disable=SC2317  # "exec 3>&-" only closes a descriptor; what follows runs
cleanup() {
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

status=0
fail() { echo "FAIL $*" >&2; status=1; }

# A window program (no console window beside it) that still prints to the
# terminal it was started from.
subsystem=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^Subsystem[[:space:]]*//p')
if printf %s "$subsystem" | grep -q '(Windows GUI)'; then
  echo "ok   korvel.exe is a window program (GUI subsystem)"
else
  fail "korvel.exe is not a GUI-subsystem program: $subsystem"
fi
if out=$("$wine_run" "$exe" --version 2>&1) && [ "$(printf %s "$out" | tr -d '\r')" = "$("$linux_korvel" --version)" ]; then
  echo "ok   korvel.exe --version"
else
  fail "korvel.exe --version: $out"
fi
if out=$("$wine_run" "$exe" --help 2>&1) && printf %s "$out" | grep -q "korvel probe URL"; then
  echo "ok   korvel.exe --help"
else
  fail "korvel.exe --help: $out"
fi

field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval("d"+sys.argv[2]))' "$work/routing.json" "$1"; }
export KORVEL_CONNECT_TO KORVEL_CA_FILE
# The imitations make a new test CA at every start. Wine's certificate check
# refuses now and then an ECDSA signature that Windows takes (a chain error
# for every link of that run), so such a run gets another CA, up to three.
for attempt in 1 2 3; do
  exec 3>&- 2>/dev/null || true
  : >"$work/routing.json"
  exec 3> >(exec "$imitations" --seconds 120 > "$work/routing.json")
  # The imitations make their small media first, which takes a while.
  for _ in $(seq 1 1200); do grep -q '}$' "$work/routing.json" 2>/dev/null && break; sleep 0.1; done
  grep -q '}$' "$work/routing.json" || { echo "FAIL the service imitations did not start" >&2; exit 1; }
  KORVEL_CONNECT_TO=$(field '["connect_to"]')
  KORVEL_CA_FILE=$(field '["ca_file"]')
  out=$("$wine_run" "$exe" probe "$(field '["links"]["rutube"]')" 2>&1) || true
  printf %s "$out" | grep -q CertGetCertificateChain || break
  echo "..   Wine refused the test CA of start $attempt" >&2
done

# The same JSON from both builds, links that work and links that fail alike.
for name in rutube vk ok rutube_media_only rutube_blocked vk_private ok_private; do
  link=$(field "[\"links\"][\"$name\"]")
  linux_status=0 windows_status=0
  "$linux_korvel" probe "$link" > "$work/linux.out" 2>&1 || linux_status=$?
  "$wine_run" "$exe" probe "$link" > "$work/windows.raw" 2>&1 || windows_status=$?
  tr -d '\r' < "$work/windows.raw" > "$work/windows.out"
  if [ "$linux_status" != "$windows_status" ] || ! cmp -s "$work/linux.out" "$work/windows.out"; then
    fail "probe $name: the Windows build answers differently (status $windows_status, Linux $linux_status)"
    diff "$work/linux.out" "$work/windows.out" | head -20 >&2 || true
  else
    echo "ok   probe $name (status $linux_status, $(wc -c < "$work/linux.out") bytes alike)"
  fi
done

exit $status
