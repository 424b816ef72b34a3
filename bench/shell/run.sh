#!/usr/bin/env bash
# Benchmarks of the page server (not part of the test suite):
#   1. /media throughput for a 1 GiB file against nginx serving the same file on loopback;
#   2. time from process start to the first answered bound call in serve mode;
#   3. idle resident memory of the backend process.
# Usage: bench/shell/run.sh [path to korvel]   (default: build-shell-rel/src/main/korvel)
#   The throughput is measured with korvel_media_bench (the same page server
#   serving the file by a signed link), looked for beside korvel's build tree
#   (configure it with -DKORVEL_BUILD_BENCH=ON) or named by MEDIA_BENCH.
# See also bench/shell/attack.py (memory and call latency under attack).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
korvel=${1:-$root/build-shell-rel/src/main/korvel}
[ -x "$korvel" ] || { echo "build korvel first (Release): $korvel" >&2; exit 1; }
media_bench=${MEDIA_BENCH:-$(dirname "$korvel")/../../bench/shell/korvel_media_bench}
[ -x "$media_bench" ] || { echo "build korvel_media_bench first (-DKORVEL_BUILD_BENCH=ON): $media_bench" >&2; exit 1; }
work=$(mktemp -d /tmp/korvel-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME" "$work/www" "$work/logs"

start_korvel() {  # prints "pid base cookiefile token"
  local out=$work/serve-$1.out
  "$korvel" --serve >"$out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 500); do grep -q http "$out" && break; sleep 0.01; done
  local addr; addr=$(grep -o 'http://[^ ]*' "$out")
  local token; token=$(curl -s -c "$work/cookies-$1" "$addr" | grep -o '[0-9a-f]\{64\}')
  echo "$pid ${addr%%/auth*} $work/cookies-$1 $token"
}

# 1. Throughput.
dd if=/dev/zero of="$work/www/big.bin" bs=1M count=1024 status=none
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $work/t1; proxy_temp_path $work/t2; fastcgi_temp_path $work/t3;
  uwsgi_temp_path $work/t4; scgi_temp_path $work/t5;
  server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
pids+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
mkfifo "$work/media-in"
"$media_bench" "$work/www/big.bin" <"$work/media-in" >"$work/media.out" &
pids+=($!)
exec 3>"$work/media-in"
for _ in $(seq 1 500); do grep -q http "$work/media.out" && break; sleep 0.01; done
read -r signin media <"$work/media.out"
curl -s -c "$work/cookies-media" "$signin" >/dev/null
cookies=$work/cookies-media
cat "$work/www/big.bin" >/dev/null  # warm the page cache
best() {  # best of 3 downloads, MB/s
  local b=0
  for _ in 1 2 3; do
    local s; s=$(curl -s -o /dev/null -w '%{speed_download}' "$@")
    b=$(python3 -c "print(max($b, $s/1e6))")
  done
  echo "$b"
}
ours=$(best -b "$cookies" "$media")
theirs=$(best "http://127.0.0.1:$port/big.bin")
exec 3>&-

# 2. Start to first answered bound call: one client process starts the program,
#    reads the address, signs in and makes the call (10 runs, median).
read -r median_print median_start < <(python3 - "$korvel" <<'PY'
import http.client, re, statistics, subprocess, sys, time, urllib.parse
prints, calls = [], []
for _ in range(10):
    t0 = time.monotonic()
    p = subprocess.Popen([sys.argv[1], "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    t1 = time.monotonic()
    url = urllib.parse.urlsplit(line[line.index("http://"):].strip())
    c = http.client.HTTPConnection(url.hostname, url.port)
    c.request("GET", url.path + "?" + url.query)
    r = c.getresponse()
    cookie = r.getheader("Set-Cookie").split(";")[0]
    token = re.search(r"[0-9a-f]{64}", r.read().decode()).group(0)
    c = http.client.HTTPConnection(url.hostname, url.port)
    c.request("POST", "/api/call/GetDownloadDir", body="[]", headers={"Cookie": cookie, "X-Korvel-Token": token})
    r = c.getresponse(); r.read()
    assert r.status == 200
    t2 = time.monotonic()
    prints.append((t1 - t0) * 1000); calls.append((t2 - t0) * 1000)
    p.terminate(); p.wait()
print(round(statistics.median(prints)), round(statistics.median(calls)))
PY
)

# 3. Idle memory after start-up and a few calls.
read -r kpid base cookies token < <(start_korvel idle)
pids+=("$kpid")
for m in GetDownloadDir ConsentAccepted ListLibrary; do
  curl -s -b "$cookies" -H "X-Korvel-Token: $token" -X POST -d '[]' "$base/api/call/$m" >/dev/null
done
sleep 2
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$kpid/status")

printf '\n| measure | value | target |\n|---|---|---|\n'
printf '| /media 1 GiB throughput (MB/s) | %.0f | >= 0.8 x nginx |\n' "$ours"
printf '| nginx 1 GiB throughput (MB/s) | %.0f | |\n' "$theirs"
printf '| ratio korvel / nginx | %.2f | >= 0.80 |\n' "$(python3 -c "print($ours/$theirs)")"
printf '| start to address printed, median of 10 (ms) | %s | |\n' "$median_print"
printf '| start to first bound call, median of 10 (ms) | %s | < 150 |\n' "$median_start"
printf '| load average while measuring | %s | |\n' "$(cut -d' ' -f1 /proc/loadavg)"
printf '| idle resident memory (MiB) | %.1f | < 30 |\n' "$(python3 -c "print($rss_kib/1024)")"
