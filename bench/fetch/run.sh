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
#   FAULT_RUNS (20: runs of each workload under faults).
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
  exec 3> >(exec "$SERVER" --file "$DATA/file.bin" --segments "$SEGDIR" --rate "$RATE" --delay "$DELAY" "$@" > "$PORT_FILE")
  for _ in $(seq 1 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
  PORT=$(cat "$PORT_FILE")
  BASE=http://127.0.0.1:$PORT
  sed "s|^seg|$BASE/hls/seg|" "$SEGDIR/index.m3u8" | grep '^http' > "$OUT/segments.txt"
}
stop_server() { exec 3>&-; sleep 0.3; }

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

# --- table ------------------------------------------------------------------------
python3 - "$OUT" "$LIMIT_S" "${ROWS[@]}" <<'EOF'
import json, math, statistics, sys
out = sys.argv[1]
limit_slow = float(sys.argv[2])
rows = [r.split("|") for r in sys.argv[3:]]
def med(name):
    try:
        return statistics.median(json.load(open(f"{out}/time-{name}.json"))["results"][0]["times"])
    except Exception:
        return float("nan")
def mem(name):
    try:
        return max(int(x) for x in open(f"{out}/mem-{name}.txt").read().split()) / 1024
    except Exception:
        return float("nan")
print(f"{'workload':8} {'tool':18} {'median s':>9} {'peak MiB':>9} {'x aria2c':>9} {'limit s':>8} {'x limit':>8}")
for group, name, limit, ref in rows:
    t, l = med(name), float(limit)
    print(f"{group:8} {name:18} {t:9.2f} {mem(name):9.1f} {t/med(ref):9.2f} {l:8.2f} {t/l:8.2f}")
print()
print(f"korvel 32 streams peak RSS: {mem('korvel-32'):.1f} MiB")
print(open(f"{out}/korvel-hls-timing.txt").read().strip())
print()
def runs(path):
    return [l.strip().split("|") for l in open(path) if l.strip()]
print(f"{'faults':8} {'exact':>7} {'failed':>7} {'median s':>9} {'x fault-free':>13}")
faults = runs(f"{out}/faults.txt")
for kind, ref in (("ranged", "korvel-ranged"), ("hls", "korvel-hls")):
    mine = [r for r in faults if r[0] == kind]
    exact = [float(r[2]) for r in mine if r[3] == "exact"]
    m = statistics.median(exact) if exact else float("nan")
    print(f"{kind:8} {len(exact):>4}/{len(mine):<2} {len(mine) - len(exact):>7} {m:9.2f} {m / med(ref):13.2f}")
for r in faults:
    if r[3] != "exact":
        print(f"  {r[0]} run {r[1]}: {r[3]}")
print()
print(f"{'slow':8} {'tool':8} {'exact':>7} {'median s':>9} {'limit s':>8} {'x limit':>8}")
slow = runs(f"{out}/slow.txt")
for tool in ("korvel", "aria2c"):
    mine = [r for r in slow if r[0] == tool]
    exact = [float(r[2]) for r in mine if r[3] == "exact"]
    m = statistics.median(exact) if exact else float("nan")
    print(f"{'ranged':8} {tool:8} {len(exact):>4}/{len(mine):<2} {m:9.2f} {limit_slow:8.2f} {m / limit_slow:8.2f}")
EOF
