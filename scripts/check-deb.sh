#!/usr/bin/env bash
# Checks a Korvel .deb without installing it: unpacks it (dpkg-deb -x) into a
# temporary folder, checks that every shared library its program files link
# belongs to a package it declares, and starts `korvel --serve` from there and
# loads the page. Usage: scripts/check-deb.sh <file.deb>
set -euo pipefail
deb=$1
tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "!! $deb: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$tmp/root"
depends=$(dpkg-deb -f "$deb" Depends)
for f in usr/bin/korvel usr/share/applications/com.korvel.app.desktop usr/share/metainfo/com.korvel.app.metainfo.xml \
         usr/share/icons/hicolor/256x256/apps/korvel.png usr/share/icons/hicolor/scalable/apps/korvel.svg; do
  [ -e "$tmp/root/$f" ] || fail "missing $f"
done

# Every library a program file needs must come from a declared dependency.
ldconfig -p >"$tmp/libs"
declared=" $(printf %s "$depends" | tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g' | tr '\n' ' ') "
while IFS= read -r -d '' elf; do
  [ "$(head -c 4 "$elf")" = $'\177ELF' ] || continue
  for lib in $(objdump -p "$elf" | awk '/NEEDED/ { print $2 }'); do
    path=$(awk -v l="$lib" '$1 == l && /x86-64/ { print $NF; exit }' "$tmp/libs")
    [ -n "$path" ] || fail "$lib (needed by ${elf#"$tmp/root"}) is not on this system"
    # Debian ships libraries under /lib and /usr/lib alike; ask for both spellings.
    pkg=
    for p in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
      pkg=$(dpkg -S "$p" 2>/dev/null | sed -n '1s/:.*//p') || true
      [ -n "$pkg" ] && break
    done
    [ -n "$pkg" ] || fail "no package owns $path"
    case $pkg in libc6 | libgcc-s1 | libstdc++6) continue ;; esac
    [[ $declared == *" $pkg "* ]] || fail "$lib comes from $pkg, which Depends does not list ($depends)"
  done
done < <(find "$tmp/root" -type f -print0)

# The unpacked program serves the page.
mkdir -p "$tmp/home"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config "$tmp/root/usr/bin/korvel" --serve >"$tmp/out" 2>"$tmp/err" &
server=$!
address=
for _ in $(seq 100); do
  address=$(sed -n 's/^Korvel: //p' "$tmp/out" | head -n 1)
  [ -n "$address" ] && break
  kill -0 "$server" 2>/dev/null || fail "korvel --serve ended: $(cat "$tmp/err")"
  sleep 0.1
done
[ -n "$address" ] || fail "korvel --serve printed no address"
# The one-time address signs the browser in (a cookie); the page itself is at "/".
curl -sS --max-time 10 -c "$tmp/jar" -o /dev/null "$address" || fail "no answer from $address"
base=${address%%/auth*}
page=$(curl -sS --max-time 10 -b "$tmp/jar" "$base/") || fail "the page did not load from $base/"
grep -q 'lang="ru"' <<<"$page" || fail "no page at $base/: ${page:0:200}"
echo "ok $(basename "$deb"): Depends: $depends"
