#!/usr/bin/env bash
# The Windows package stands alone: dist/korvel-windows-x64.zip unpacked into
# an empty folder runs "Korvel.exe --help" under wine64 with nothing else.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/package-windows.sh >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q dist/korvel-windows-x64.zip -d "$dir"
status=0
for f in Korvel/Korvel.exe Korvel/README.txt Korvel/licenses/curl.txt Korvel/licenses/sqlite3.txt Korvel/licenses/re2.txt Korvel/licenses/libxml2.txt Korvel/licenses/nlohmann-json.txt Korvel/licenses/cpp-httplib.txt; do
  [ -f "$dir/$f" ] || { echo "FAIL the package lacks $f" >&2; status=1; }
done
if out=$(cd "$dir/Korvel" && "$OLDPWD/scripts/windows/wine-run.sh" ./Korvel.exe --help 2>&1) &&
  printf %s "$out" | grep -q "korvel probe URL"; then
  echo "ok   the unpacked package runs Korvel.exe --help ($(stat -c %s dist/korvel-windows-x64.zip) bytes zipped)"
else
  echo "FAIL the unpacked package does not run: $out" >&2
  status=1
fi
exit $status
