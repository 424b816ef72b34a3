#!/usr/bin/env bash
# The installer under wine64, silently, as a user without administrator
# rights: the program lands in the user's programs folder with a Start-menu
# shortcut and an entry in the list of installed programs, and runs from
# there; a second install (an upgrade) keeps the data folder; the silent
# uninstaller removes the program, the shortcut and the entry, and keeps the
# data folder.
#   scripts/windows/check-setup.sh [SETUP_EXE]   (made by scripts/package-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
setup=$(readlink -f "${1:-dist/korvel-setup-x64.exe}")
[ -f "$setup" ] || { echo "make $setup first (scripts/package-windows.sh)" >&2; exit 2; }
wine_run=$PWD/scripts/windows/wine-run.sh
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvel'
version=$(sed -n 's/^project(korvel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

unix_folder() { "$wine_run" winepath -u "$("$wine_run" cmd /c echo "%$1%" | tr -d '\r')" 2>/dev/null | tr -d '\r'; }
programs="$(unix_folder LOCALAPPDATA)/Programs/Korvel"
appdata=$(unix_folder APPDATA)
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Korvel.lnk"
data="$appdata/Korvel"
marker="$data/marker-$$"

status=0
fail() { echo "FAIL $*" >&2; status=1; }
entry() { "$wine_run" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  rm -f "$marker"
  if [ -f "$programs/uninstall.exe" ]; then "$wine_run" "$programs/uninstall.exe" /S >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

"$wine_run" "$setup" /S || fail "the installer ended with status $?"
missing=
for f in Korvel.exe README.txt uninstall.exe licenses/curl.txt; do [ -f "$programs/$f" ] || missing+=" $f"; done
if [ -z "$missing" ] && [ -f "$shortcut" ] && [ "$(entry DisplayVersion)" = "$version" ] &&
  [ "$(entry Publisher)" = Korvel ] && entry UninstallString | grep -q 'uninstall.exe'; then
  echo "ok   the silent install puts Korvel in the user's programs, with a shortcut and an uninstall entry"
else
  fail "after the install: missing${missing:- nothing}, shortcut $([ -f "$shortcut" ] && echo yes || echo no), entry '$(entry DisplayVersion)' '$(entry Publisher)'"
fi
if out=$("$wine_run" "$programs/Korvel.exe" --version 2>&1) && [ "$(printf %s "$out" | tr -d '\r')" = "korvel $version" ]; then
  echo "ok   the installed Korvel.exe runs"
else
  fail "the installed Korvel.exe: $out"
fi

mkdir -p "$data"
echo kept >"$marker"
"$wine_run" "$setup" /S || fail "the upgrade ended with status $?"
if [ -f "$marker" ] && [ -f "$programs/Korvel.exe" ]; then
  echo "ok   an upgrade in place keeps the data folder"
else
  fail "the upgrade lost the data folder or the program"
fi

# The uninstaller runs from a copy of itself and returns at once.
"$wine_run" "$programs/uninstall.exe" /S || fail "the uninstaller ended with status $?"
for _ in $(seq 1 300); do [ ! -e "$programs" ] && break; sleep 0.1; done
if [ ! -e "$programs" ] && [ ! -e "$shortcut" ] && [ -z "$(entry DisplayName)" ] && [ -f "$marker" ]; then
  echo "ok   the silent uninstall removes the program and its entries and keeps the data"
else
  fail "after the uninstall: program $([ -e "$programs" ] && echo left || echo gone), shortcut $([ -e "$shortcut" ] && echo left || echo gone), entry '$(entry DisplayName)', data $([ -f "$marker" ] && echo kept || echo lost)"
fi
exit $status
