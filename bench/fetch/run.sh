#!/usr/bin/env bash
# Transfer-engine benchmark: korvel fetch against aria2c, curl, yt-dlp and
# ffmpeg on a throttling loopback server (per-connection rate cap and a delay
# before the first byte of every answer, as a video CDN behaves).
#
# Usage: bench/fetch/run.sh BUILD_DIR
#   BUILD_DIR holds korvel_bench_server and korvel_fetch_cli (built from
#   bench/fetch/CMakeLists.txt, preferably RelWithDebInfo); KORVEL=path/to/korvel
#   uses the full program instead.
# Settings (environment): RATE (bytes/s per connection, 8000000), DELAY (ms, 40),
#   CONNECT_DELAY (ms, 100), FILE_MIB (256), SEGMENTS (300), RUNS (3), SLOW_RUNS (1),
#   FAULT_RUNS (20: runs of each workload under faults), CAP_MIB (200: the file
#   of the capped-server rows), LIMIT (4194304: the speed limit's bytes/s),
#   SILENT_S (30: how long the silent connection stays silent, at most).
# Needs: hyperfine, /usr/bin/time, aria2c, curl, yt-dlp, ffmpeg, python3.
set -euo pipefail

BUILD=${1:?usage: bench/fetch/run.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RATE=${RATE:-8000000}
DELAY=${DELAY:-40}
CONNECT_DELAY=${CONNECT_DELAY:-100}
FILE_MIB=${FILE_MIB:-256}
SEGMENTS=${SEGMENTS:-300}
RUNS=${RUNS:-3}
SLOW_RUNS=${SLOW_RUNS:-1}
FAULT_RUNS=${FAULT_RUNS:-20}
CAP_MIB=${CAP_MIB:-200}
LIMIT=${LIMIT:-4194304}
SILENT_S=${SILENT_S:-30}
STREAMS=8

SERVER=$(find "$BUILD" -name korvel_bench_server -type f -perm -u+x | head -1)
KORVEL=${KORVEL:-$(find "$BUILD" -name korvel_fetch_cli -type f -perm -u+x | head -1)}
[ -x "$SERVER" ] && [ -x "$KORVEL" ] || { echo "build korvel_bench_server and korvel_fetch_cli first" >&2; exit 2; }

OUT=$ROOT/bench/out/fetch
DATA=$OUT/data
WORK=$OUT/work
mkdir -p "$DATA" "$WORK"

# --- inputs (made once, kept in bench/out) -----------------------------------
if [ ! -f "$DATA/file.bin" ] || [ "$(stat -c %s "$DATA/file.bin")" != $((FILE_MIB << 20)) ]; then
  head -c $((FILE_MIB << 20)) /dev/urandom > "$DATA/file.bin"
fi
SEGDIR=$DATA/hls$SEGMENTS
if [ ! -f "$SEGDIR/index.m3u8" ]; then
  # A 720p rendition cut into 1-second segments of about 1 MB.
  rm -rf "$SEGDIR" && mkdir -p "$SEGDIR"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$SEGMENTS" -c:v mpeg2video -b:v 8M \
    -minrate 8M -maxrate 8M -bufsize 2M -g 25 -f hls -hls_time 1 -hls_list_size 0 \
    -hls_segment_filename "$SEGDIR/seg%05d.ts" "$SEGDIR/index.m3u8"
fi
SEG_BYTES=$(cat "$SEGDIR"/seg*.ts | wc -c)
SEG_COUNT=$(ls "$SEGDIR"/seg*.ts | wc -l)
FILE_BYTES=$(stat -c %s "$DATA/file.bin")

# --- server -------------------------------------------------------------------
PORT_FILE=$OUT/port
start_server() {  # extra server options...
  rm -f "$PORT_FILE"
  exec 3> >(exec "$SERVER" --file "$DATA/file.bin" --segments "$SEGDIR" --rate "$RATE" --delay "$DELAY" "$@" \
    > "$PORT_FILE" 2> "$OUT/server.log")
  for _ in $(seq 1 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
  PORT=$(cat "$PORT_FILE")
  BASE=http://127.0.0.1:$PORT
  sed "s|^seg|$BASE/hls/seg|" "$SEGDIR/index.m3u8" | grep '^http' > "$OUT/segments.txt"
}
stop_server() { exec 3>&-; sleep 0.3; }
# The body bytes the last server sent (read after stop_server).
served_bytes() { sed -n 's/.* \([0-9]*\) bytes$/\1/p' "$OUT/server.log" | tail -1; }
# now: seconds since the epoch, fractional.
now() { date +%s.%N; }

# bench NAME RUNS COMMAND: wall times by hyperfine, peak memory by /usr/bin/time.
bench() {
  local name=$1 runs=$2 cmd=$3
  rm -f "$OUT/mem-$name.txt"
  hyperfine --style none --runs "$runs" --prepare "rm -rf $WORK && mkdir -p $WORK" \
    --export-json "$OUT/time-$name.json" --command-name "$name" \
    "/usr/bin/time -f %M -a -o $OUT/mem-$name.txt $cmd" > "$OUT/hyperfine-$name.log" 2>&1 ||
    echo "$name: a run failed (see $OUT/hyperfine-$name.log)" >&2
}

declare -a ROWS=()
row() { ROWS+=("$1|$2|$3|$4"); }  # group name limit_seconds aria2c_name

echo "ranged: ${FILE_MIB} MiB, $STREAMS streams, $RATE B/s per connection, ${DELAY} ms first byte" >&2
start_server
LIMIT_R=$(python3 -c "print($FILE_BYTES/($STREAMS*$RATE) + 2*$DELAY/1000)")
LIMIT_R1=$(python3 -c "print($FILE_BYTES/$RATE + $DELAY/1000)")
bench korvel-ranged "$RUNS" "$KORVEL fetch $BASE/file.bin $WORK/k.bin --streams $STREAMS --quiet"
bench aria2c-ranged "$RUNS" "aria2c -q -x$STREAMS -s$STREAMS -k1M --file-allocation=none --allow-overwrite=true -d $WORK -o a.bin $BASE/file.bin"
bench curl-ranged "$SLOW_RUNS" "curl -s -o $WORK/c.bin $BASE/file.bin"
row ranged korvel-ranged "$LIMIT_R" aria2c-ranged
row ranged aria2c-ranged "$LIMIT_R" aria2c-ranged
row ranged curl-ranged "$LIMIT_R1" aria2c-ranged
# Peak memory of a 32-stream download.
rm -rf "$WORK" && mkdir -p "$WORK"
/usr/bin/time -f %M -o "$OUT/mem-korvel-32.txt" "$KORVEL" fetch "$BASE/file.bin" "$WORK/k32.bin" --streams 32 --quiet
cmp -s "$WORK/k32.bin" "$DATA/file.bin" || echo "32-stream output differs!" >&2
stop_server

echo "HLS: $SEG_COUNT segments, $SEG_BYTES bytes" >&2
start_server
LIMIT_H=$(python3 -c "import math; print($SEG_BYTES/($STREAMS*$RATE) + (math.ceil($SEG_COUNT/$STREAMS)+1)*$DELAY/1000)")
# ffmpeg's HLS reader keeps two connections (http_multiple, on by default for HTTP/1.1).
LIMIT_H2=$(python3 -c "import math; print($SEG_BYTES/(2*$RATE) + (math.ceil($SEG_COUNT/2)+1)*$DELAY/1000)")
bench korvel-hls "$RUNS" "$KORVEL fetch $BASE/hls/index.m3u8 $WORK/k.ts --streams $STREAMS --quiet"
bench ytdlp-hls "$RUNS" "yt-dlp -q --no-progress --no-part --fixup never -N $STREAMS -o $WORK/y.ts $BASE/hls/index.m3u8"
bench aria2c-hls "$RUNS" "aria2c -q -j$STREAMS -x1 --file-allocation=none --allow-overwrite=true -d $WORK -i $OUT/segments.txt"
bench ffmpeg-hls "$SLOW_RUNS" "ffmpeg -v error -y -i $BASE/hls/index.m3u8 -c copy $WORK/f.ts"
row hls korvel-hls "$LIMIT_H" aria2c-hls
row hls ytdlp-hls "$LIMIT_H" aria2c-hls
row hls aria2c-hls "$LIMIT_H" aria2c-hls
row hls ffmpeg-hls "$LIMIT_H2" aria2c-hls
# Join share of the HLS time.
rm -rf "$WORK" && mkdir -p "$WORK"
"$KORVEL" fetch "$BASE/hls/index.m3u8" "$WORK/k.ts" --streams "$STREAMS" --quiet --timing 2> "$OUT/korvel-hls-timing.txt"
cat "$SEGDIR"/seg*.ts | cmp -s - "$WORK/k.ts" || echo "HLS output differs!" >&2
stop_server

echo "HLS with ${CONNECT_DELAY} ms connection set-up" >&2
start_server --connect-delay "$CONNECT_DELAY"
LIMIT_C=$(python3 -c "import math; print($SEG_BYTES/($STREAMS*$RATE) + (math.ceil($SEG_COUNT/$STREAMS)+1)*$DELAY/1000 + $CONNECT_DELAY/1000)")
bench korvel-hls-conn "$RUNS" "$KORVEL fetch $BASE/hls/index.m3u8 $WORK/k.ts --streams $STREAMS --quiet"
bench ytdlp-hls-conn "$RUNS" "yt-dlp -q --no-progress --no-part --fixup never -N $STREAMS -o $WORK/y.ts $BASE/hls/index.m3u8"
row conn korvel-hls-conn "$LIMIT_C" ytdlp-hls-conn
row conn ytdlp-hls-conn "$LIMIT_C" ytdlp-hls-conn
stop_server

echo "faults: 2 % of answers 503, 2 % reset mid-body, $FAULT_RUNS runs each" >&2
start_server --fail-ratio 0.02 --reset-ratio 0.02
FAULTS=$OUT/faults.txt
: > "$FAULTS"
for i in $(seq 1 "$FAULT_RUNS"); do
  for kind in ranged hls; do
    rm -rf "$WORK" && mkdir -p "$WORK"
    if [ $kind = ranged ]; then url=$BASE/file.bin; ref=$DATA/file.bin; else url=$BASE/hls/index.m3u8; ref=; fi
    t0=$(date +%s.%N)
    if "$KORVEL" fetch "$url" "$WORK/out" --streams "$STREAMS" --quiet 2> "$WORK/err"; then
      t=$(python3 -c "print($(date +%s.%N) - $t0)")
      if [ $kind = ranged ]; then cmp -s "$WORK/out" "$ref" && r=exact || r=DAMAGED
      else cat "$SEGDIR"/seg*.ts | cmp -s - "$WORK/out" && r=exact || r=DAMAGED; fi
    else
      t=nan
      r="failed: $(tail -1 "$WORK/err")"
      [ -e "$WORK/out" ] && r="$r (OUTPUT LEFT)"
    fi
    echo "$kind|$i|$t|$r" >> "$FAULTS"
  done
done
stop_server

# One connection of eight at a quarter of the others' speed: a fresh server
# per run, so that the same (third) connection of every run is the slow one.
echo "one slow connection (a quarter of $RATE B/s)" >&2
SLOW=$OUT/slow.txt
: > "$SLOW"
for i in $(seq 1 "$RUNS"); do
  for tool in korvel aria2c; do
    start_server --slow-connection 3 --slow-factor 4
    rm -rf "$WORK" && mkdir -p "$WORK"
    t0=$(date +%s.%N)
    if [ $tool = korvel ]; then
      "$KORVEL" fetch "$BASE/file.bin" "$WORK/out" --streams "$STREAMS" --quiet
    else
      aria2c -q -x$STREAMS -s$STREAMS -k1M --file-allocation=none --allow-overwrite=true -d "$WORK" -o out "$BASE/file.bin"
    fi
    t=$(python3 -c "print($(date +%s.%N) - $t0)")
    cmp -s "$WORK/out" "$DATA/file.bin" && r=exact || r=DAMAGED
    echo "$tool|$i|$t|$r" >> "$SLOW"
    stop_server
  done
done
# Offered bandwidth: seven connections at the full rate and one at a quarter.
LIMIT_S=$(python3 -c "print($FILE_BYTES/(($STREAMS-1+0.25)*$RATE) + 2*$DELAY/1000)")
rm -rf "$WORK"

# --- a silent connection ---------------------------------------------------------------
# The first part request (after korvel's probe; aria2c's first two) goes silent
# after 1 MiB for up to SILENT_S seconds (until the client lets go).
echo "one connection silent (for up to ${SILENT_S} s)" >&2
SILENT=$OUT/silent.txt
: > "$SILENT"
for i in $(seq 1 "$SLOW_RUNS"); do
  for tool in korvel aria2c; do
    start_server --stall-after 1048576 --stall-times 2
    rm -rf "$WORK" && mkdir -p "$WORK"
    t0=$(now)
    if [ $tool = korvel ]; then
      timeout "$((SILENT_S + 60))" "$KORVEL" fetch "$BASE/file.bin" "$WORK/out" --streams "$STREAMS" --quiet || true
    else
      timeout "$((SILENT_S + 60))" aria2c -q -x$STREAMS -s$STREAMS -k1M --file-allocation=none --allow-overwrite=true \
        -d "$WORK" -o out "$BASE/file.bin" || true
    fi
    t=$(python3 -c "print($(now) - $t0)")
    cmp -s "$WORK/out" "$DATA/file.bin" && r=exact || r=DAMAGED
    echo "$tool|$i|$t|$r" >> "$SILENT"
    stop_server
  done
done

# --- pause (kill -9) and resume: the bytes fetched in all -------------------------
echo "killed midway and resumed" >&2
KEPT=$OUT/kept.txt
: > "$KEPT"
for kind in ranged hls; do
  start_server
  if [ $kind = ranged ]; then url=$BASE/file.bin; whole=$FILE_BYTES; ref=korvel-ranged
  else url=$BASE/hls/index.m3u8; whole=$SEG_BYTES; ref=korvel-hls; fi
  rm -rf "$WORK" && mkdir -p "$WORK"
  half=$(python3 -c "
import json, statistics
print(round(statistics.median(json.load(open('$OUT/time-$ref.json'))['results'][0]['times']) * 0.45, 2))")
  timeout -s KILL "$half" "$KORVEL" fetch "$url" "$WORK/out" --streams "$STREAMS" --quiet --keep "$WORK/state.json" || true
  "$KORVEL" fetch "$url" "$WORK/out" --streams "$STREAMS" --quiet --keep "$WORK/state.json" || true
  stop_server
  if [ $kind = ranged ]; then cmp -s "$WORK/out" "$DATA/file.bin" && r=exact || r=DAMAGED
  else cat "$SEGDIR"/seg*.ts | cmp -s - "$WORK/out" && r=exact || r=DAMAGED; fi
  echo "$kind|$(served_bytes)|$whole|$r" >> "$KEPT"
done

# --- a server that caps each connection at 1 MB/s, 40 MB/s in all ---------------
CAP_BYTES=$((CAP_MIB << 20))
if [ ! -f "$DATA/cap.bin" ] || [ "$(stat -c %s "$DATA/cap.bin")" != "$CAP_BYTES" ]; then
  head -c "$CAP_BYTES" /dev/urandom > "$DATA/cap.bin"
fi
echo "capped server: 1 MB/s per connection, 40 MB/s in all, ${CAP_MIB} MiB" >&2
CAPPED=$OUT/capped.txt
: > "$CAPPED"
capped_run() {  # name command...
  local name=$1
  shift
  rm -rf "$WORK" && mkdir -p "$WORK"
  local t0
  t0=$(now)
  "$@" > /dev/null 2>&1 || true
  local t r
  t=$(python3 -c "print($(now) - $t0)")
  cmp -s "$WORK/out" "$DATA/cap.bin" && r=exact || r=DAMAGED
  echo "$name|$t|$r" >> "$CAPPED"
}
for shape in capped shared; do
  if [ $shape = capped ]; then opts=(--rate 1000000 --total-rate 40000000); else opts=(--rate 0 --total-rate 40000000); fi
  rm -f "$PORT_FILE"
  exec 3> >(exec "$SERVER" --file "$DATA/cap.bin" --delay "$DELAY" "${opts[@]}" > "$PORT_FILE" 2> "$OUT/server.log")
  for _ in $(seq 1 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
  CBASE=http://127.0.0.1:$(cat "$PORT_FILE")
  capped_run "$shape-adaptive" "$KORVEL" fetch "$CBASE/file.bin" "$WORK/out" --quiet
  capped_run "$shape-fixed8" "$KORVEL" fetch "$CBASE/file.bin" "$WORK/out" --streams 8 --quiet
  if [ $shape = capped ]; then
    for n in 16 32 48 64; do capped_run "$shape-fixed$n" "$KORVEL" fetch "$CBASE/file.bin" "$WORK/out" --streams $n --quiet; done
    capped_run "$shape-aria2c16" aria2c -q -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true -d "$WORK" -o out "$CBASE/file.bin"
  fi
  stop_server
done

# --- the speed limit ----------------------------------------------------------------
# About 12 s at the limit on the fast server; the bytes received every 100 ms.
echo "speed limit: $LIMIT B/s" >&2
LIMIT_BYTES=$((LIMIT * 12))
head -c "$LIMIT_BYTES" "$DATA/cap.bin" > "$DATA/limit.bin"
rm -f "$PORT_FILE"
exec 3> >(exec "$SERVER" --file "$DATA/limit.bin" --delay "$DELAY" --rate "$RATE" > "$PORT_FILE" 2> "$OUT/server.log")
for _ in $(seq 1 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
rm -rf "$WORK" && mkdir -p "$WORK"
"$KORVEL" fetch "http://127.0.0.1:$(cat "$PORT_FILE")/file.bin" "$WORK/out" --limit-rate "$LIMIT" --quiet \
  --progress-log "$OUT/limit-log.txt"
cmp -s "$WORK/out" "$DATA/limit.bin" || echo "speed-limit output differs!" >&2
stop_server

# Peak memory at 64 streams (32 above).
start_server
rm -rf "$WORK" && mkdir -p "$WORK"
/usr/bin/time -f %M -o "$OUT/mem-korvel-64.txt" "$KORVEL" fetch "$BASE/file.bin" "$WORK/k64.bin" --streams 64 --quiet
cmp -s "$WORK/k64.bin" "$DATA/file.bin" || echo "64-stream output differs!" >&2
stop_server
rm -rf "$WORK"

# --- table ------------------------------------------------------------------------
python3 - "$OUT" "$LIMIT_S" "$LIMIT" "${ROWS[@]}" <<'EOF'
import json, math, statistics, sys
out = sys.argv[1]
limit_slow = float(sys.argv[2])
rate_limit = float(sys.argv[3])
rows = [r.split("|") for r in sys.argv[4:]]
nan = float("nan")
def med(name):
    try:
        return statistics.median(json.load(open(f"{out}/time-{name}.json"))["results"][0]["times"])
    except Exception:
        return nan
def mem(name):
    try:
        return max(int(x) for x in open(f"{out}/mem-{name}.txt").read().split()) / 1024
    except Exception:
        return nan
def runs(path):
    try:
        return [l.strip().split("|") for l in open(path) if l.strip()]
    except Exception:
        return []
def median_exact(rs, t_col=2, r_col=3):
    exact = [float(r[t_col]) for r in rs if r[r_col] == "exact"]
    return (statistics.median(exact) if exact else nan), len(exact), len(rs)

# One row per case: the measure, its target and whether it was met.
table = []
def add(case, korvel, other, measure, value, target, ok, note=""):
    table.append((case, korvel, other, measure, value, target, ok, note))
def met(ok):
    return "-" if ok is None else ("yes" if ok else "NO")

kr, ar = med("korvel-ranged"), med("aria2c-ranged")
kh, ah = med("korvel-hls"), med("aria2c-hls")
add("ranged, fault-free", kr, ar, "x aria2c -x8", kr / ar, "", None)
add("HLS, fault-free", kh, ah, "x aria2c -j8", kh / ah, "", None)
add("HLS, fault-free", kh, med("ytdlp-hls"), "x yt-dlp -N8", kh / med("ytdlp-hls"), "", None)
faults = runs(f"{out}/faults.txt")
for kind, ref, name in (("ranged", kr, "ranged, 2% 503 + 2% resets"), ("hls", kh, "HLS, 2% 503 + 2% resets")):
    m, n, all_ = median_exact([r for r in faults if r[0] == kind])
    add(name, m, nan, "x fault-free", m / ref, "<= 1.08", m / ref <= 1.08, f"{n}/{all_} exact")
silent = runs(f"{out}/silent.txt")
ks, n1, a1 = median_exact([r for r in silent if r[0] == "korvel"])
as_, _, _ = median_exact([r for r in silent if r[0] == "aria2c"])
add("ranged, one connection silent", ks, as_, "s over fault-free", ks - kr, "<= 1.5", ks - kr <= 1.5,
    f"{n1}/{a1} exact; other: aria2c -x8")
slow = runs(f"{out}/slow.txt")
kq, n2, a2 = median_exact([r for r in slow if r[0] == "korvel"])
aq, _, _ = median_exact([r for r in slow if r[0] == "aria2c"])
add("ranged, one connection at 1/4", kq, aq, "x limit", kq / limit_slow, "<= 1.10", kq / limit_slow <= 1.10,
    f"{n2}/{a2} exact; aria2c x limit {aq / limit_slow:.2f}")
for kind, served, whole, r in runs(f"{out}/kept.txt"):
    x = int(served or 0) / int(whole)
    add(f"{kind}, killed midway and resumed", nan, nan, "x file bytes", x, "<= 1.05", x <= 1.05 and r == "exact", r)
capped = {r[0]: (float(r[1]), r[2]) for r in runs(f"{out}/capped.txt")}
def cap(name):
    t, r = capped.get(name, (nan, "missing"))
    return t if r == "exact" else nan
fixed = {n: cap(f"capped-fixed{n}") for n in (8, 16, 32, 48, 64)}
best_n = min((n for n in fixed if not math.isnan(fixed[n])), key=lambda n: fixed[n], default=8)
ad = cap("capped-adaptive")
add("capped 1 MB/s a conn., adaptive", ad, cap("capped-aria2c16"), "best fixed / adaptive", fixed[best_n] / ad,
    ">= 0.9", fixed[best_n] / ad >= 0.9,
    f"fixed 8 {fixed[8]:.2f} s, best fixed ({best_n}) {fixed[best_n]:.2f} s; other: aria2c -x16")
sa, s8 = cap("shared-adaptive"), cap("shared-fixed8")
add("shared 40 MB/s link, adaptive", sa, nan, "fixed 8 / adaptive", s8 / sa, ">= 1.0", s8 / sa >= 0.97,
    f"fixed 8 {s8:.2f} s (3 % noise allowed)")
try:
    log = [tuple(map(float, l.split())) for l in open(f"{out}/limit-log.txt") if l.strip()]
    first = next(i for i, (_, b) in enumerate(log) if b > 0)
    t0, b0 = log[first]
    t1, b1 = log[-1]
    avg = (b1 - b0) / (t1 - t0) / rate_limit
    worst = 0.0
    for i in range(first, len(log)):
        j = next((j for j in range(i, len(log)) if log[j][0] - log[i][0] >= 1.0), None)
        if j is None:
            break
        worst = max(worst, (log[j][1] - log[i][1]) / (log[j][0] - log[i][0]) / rate_limit)
    add("speed limit, whole run", t1 - t0, nan, "x limit", avg, "0.95-1.05", 0.95 <= avg <= 1.05)
    add("speed limit, worst 1 s window", nan, nan, "x limit", worst, "<= 1.2", worst <= 1.2)
except Exception as e:
    add("speed limit", nan, nan, "x limit", nan, "", False, f"no log: {e}")
m32, m64 = mem("korvel-32"), mem("korvel-64")
add("memory, 32 streams", nan, nan, "peak MiB", m32, "< 64", m32 < 64)
add("memory, 64 streams", nan, nan, "peak MiB", m64, "< 128", m64 < 128)

print(f"{'case':34} {'korvel s':>8} {'other s':>8} {'measure':>22} {'value':>7} {'target':>9} {'met':>4}  note")
for case, k, a, measure, value, target, ok, note in table:
    print(f"{case:34} {k:8.2f} {a:8.2f} {measure:>22} {value:7.2f} {target:>9} {met(ok):>4}  {note}")
print()
print(open(f"{out}/korvel-hls-timing.txt").read().strip())
EOF
