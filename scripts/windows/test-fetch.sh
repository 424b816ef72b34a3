#!/usr/bin/env bash
# The transfer engine of the Windows build against a loopback server on the
# Linux side: a ranged file and a HLS playlist fetched by
# korvel.exe (or korvel_fetch_cli.exe) under wine64 must arrive byte for byte, into a file
# whose name has Cyrillic letters, a space and "%", in a folder named in Cyrillic.
#   scripts/windows/test-fetch.sh [LINUX_BUILD_DIR] [WINDOWS_PROGRAM]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
linux_build=${1:-build}
program=$(readlink -f "${2:-build-windows/bench/fetch/korvel_fetch_cli.exe}")
server=$linux_build/bench/fetch/korvel_bench_server
[ -x "$server" ] || { echo "build $server first (scripts/build.sh)" >&2; exit 2; }
[ -f "$program" ] || { echo "build $program first (scripts/windows/build.sh)" >&2; exit 2; }

work=$(mktemp -d)
# shellcheck disable=SC2317  # "exec 3>&-" only closes a descriptor; what follows runs
cleanup() {
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
out_dir="$work/выход «1»"
mkdir -p "$work/hls" "$out_dir"
head -c $((9 * 1024 * 1024 + 12345)) /dev/urandom > "$work/file.bin"
{
  echo "#EXTM3U"
  echo "#EXT-X-VERSION:3"
  echo "#EXT-X-TARGETDURATION:2"
  for i in $(seq 0 23); do
    head -c $((100000 + i * 777)) /dev/urandom > "$work/hls/seg$i.ts"
    echo "#EXTINF:2.0,"
    echo "seg$i.ts"
  done
  echo "#EXT-X-ENDLIST"
} > "$work/hls/index.m3u8"
for i in $(seq 0 23); do cat "$work/hls/seg$i.ts"; done > "$work/joined.ts"

exec 3> >(exec "$server" --file "$work/file.bin" --segments "$work/hls" --rate 0 --delay 0 > "$work/port")
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
base=http://127.0.0.1:$(cat "$work/port")

status=0
check() {  # name url output expected [output as given to the program]
  local out=$out_dir/$3
  if ! (cd "$out_dir" && "$root/scripts/windows/wine-run.sh" "$program" fetch "$2" "${5:-$3}" --quiet); then
    echo "FAIL $1: korvel fetch failed" >&2
    status=1
  elif ! cmp -s "$out" "$4"; then
    echo "FAIL $1: the file differs from the server's" >&2
    status=1
  else
    echo "ok   $1 ($(stat -c %s "$out") bytes)"
  fi
}
check "ranged file" "$base/file.bin" "видео 100% файл.bin" "$work/file.bin"
# Wine shows the Unix root as drive Z:; this one goes by its whole Windows path.
check "HLS playlist" "$base/hls/index.m3u8" "плейлист.ts" "$work/joined.ts" "Z:${out_dir//\//\\}\\плейлист.ts"
leftovers=$(find "$out_dir" -mindepth 1 ! -name "видео 100% файл.bin" ! -name "плейлист.ts")
if [ -n "$leftovers" ]; then
  echo "FAIL temporary files left behind: $leftovers" >&2
  status=1
fi
exit $status
