#!/usr/bin/env bash
# Whole-download benchmark: one 1080p HLS video job from StartDownload to
# "dl:done" (probe, transfer, join, FFmpeg remux following the transfer)
# against the throttling loopback server of bench/fetch, each round side by
# side with the transfer alone and with yt-dlp -N 8 downloading the same master
# into an MP4. Targets: whole <= 1.10 x the transfer alone; yt-dlp >= 1.5 x
# korvel's whole download.
#
# Usage: bench/pipeline/run.sh [BUILD_DIR]   (default: build-bench beside this repository's top)
#   Configures BUILD_DIR as RelWithDebInfo with -DKORVEL_BUILD_BENCH=ON and builds
#   korvel_pipeline_bench and korvel_bench_server only.
# Settings (environment): RATE (bytes/s per connection, 8000000), DELAY (ms before
#   the first byte, 40), SEGMENTS (240), SEG_SECONDS (1), VIDEO_RATE (5M), RUNS (5),
#   EXTRAS (1: the job writes tags, a cover and two subtitle tracks, as by
#   default; 0: a bare file).
# Media is made once into bench/out/pipeline/media (a short clip encoded with
# mpeg2video and ADTS AAC, looped to length and cut into segments).
# Needs: cmake, ninja, ffmpeg, yt-dlp.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
RATE=${RATE:-8000000}
DELAY=${DELAY:-40}
SEGMENTS=${SEGMENTS:-240}
SEG_SECONDS=${SEG_SECONDS:-1}
VIDEO_RATE=${VIDEO_RATE:-5M}
RUNS=${RUNS:-5}
EXTRAS=${EXTRAS:-1}

OUT=$ROOT/bench/out/pipeline
MEDIA=$OUT/media-$SEGMENTS-$SEG_SECONDS-$VIDEO_RATE
mkdir -p "$OUT"

# --- build ----------------------------------------------------------------------
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_BENCH=ON > "$OUT/cmake.log" ||
  { cat "$OUT/cmake.log" >&2; exit 2; }
ninja -C "$BUILD" korvel_pipeline_bench korvel_bench_server > "$OUT/build.log" ||
  { tail -40 "$OUT/build.log" >&2; exit 2; }
BENCH=$(find "$BUILD" -name korvel_pipeline_bench -type f -perm -u+x | head -1)
SERVER=$(find "$BUILD" -name korvel_bench_server -type f -perm -u+x | head -1)

# --- media (made once, kept in bench/out) --------------------------------------------
if [ ! -f "$MEDIA/master.m3u8" ]; then
  rm -rf "$MEDIA" && mkdir -p "$MEDIA"
  # A 12-second 1080p clip (keyframe at every segment boundary, constant rate)
  # with AAC audio in MPEG-TS, so the audio is ADTS as HLS delivers it...
  GOP=$(python3 -c "print(round(24*$SEG_SECONDS))")
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=24" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 12 -c:v mpeg2video -b:v "$VIDEO_RATE" -minrate "$VIDEO_RATE" -maxrate "$VIDEO_RATE" -bufsize 2M -g "$GOP" \
    -c:a aac -b:a 128k -f mpegts "$MEDIA/clip.ts"
  # ...looped, without re-encoding, to the full length and cut into segments.
  TOTAL=$(python3 -c "print($SEGMENTS*$SEG_SECONDS)")
  ffmpeg -v error -stream_loop -1 -i "$MEDIA/clip.ts" -t "$TOTAL" -c copy -f hls -hls_time "$SEG_SECONDS" \
    -hls_list_size 0 -hls_segment_filename "$MEDIA/seg%05d.ts" "$MEDIA/index.m3u8"
  rm -f "$MEDIA/clip.ts"
  BW=$(python3 -c "import os,glob; b=sum(os.path.getsize(f) for f in glob.glob('$MEDIA/seg*.ts')); print(int(b*8/$TOTAL))")
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=%s,RESOLUTION=1920x1080\nindex.m3u8\n' "$BW" \
    > "$MEDIA/master.m3u8"
fi
# The file's extras as a service offers them: a full-size poster and two
# WebVTT tracks with a cue every 4 s for the whole length (made once too).
if [ ! -f "$MEDIA/en.vtt" ]; then
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080" -frames:v 1 -q:v 3 "$MEDIA/poster.jpg"
  TOTAL=$(python3 -c "print($SEGMENTS*$SEG_SECONDS)")
  for SUB_LANG in ru en; do
    python3 - "$TOTAL" "$SUB_LANG" > "$MEDIA/$SUB_LANG.vtt" <<'PY'
import sys
total, lang = int(sys.argv[1]), sys.argv[2]
t = lambda s: "%02d:%02d:%02d.000" % (s // 3600, s // 60 % 60, s % 60)
print("WEBVTT\n")
for i, s in enumerate(range(0, total, 4)):
    print("%s --> %s\n%s %d\n" % (t(s), t(min(s + 3, total)), "Реплика" if lang == "ru" else "Line", i + 1))
PY
  done
fi
echo "media: $(ls "$MEDIA"/seg*.ts | wc -l) segments, $(du -sm "$MEDIA" | cut -f1) MB; $RATE B/s per connection, ${DELAY} ms first byte" >&2

# --- server -----------------------------------------------------------------------------
PORT_FILE=$OUT/port
rm -f "$PORT_FILE"
# The server runs until its standard input (descriptor 3 here) closes.
exec 3> >(exec "$SERVER" --segments "$MEDIA" --rate "$RATE" --delay "$DELAY" > "$PORT_FILE" 2> "$OUT/server.log")
trap 'exec 3>&-' EXIT
for _ in $(seq 1 300); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
[ -s "$PORT_FILE" ] || { echo "the server did not start" >&2; exit 2; }
PORT=$(cat "$PORT_FILE")

# --- measurement ----------------------------------------------------------------------
echo "RATE=$RATE DELAY=$DELAY SEGMENTS=$SEGMENTS SEG_SECONDS=$SEG_SECONDS VIDEO_RATE=$VIDEO_RATE RUNS=$RUNS EXTRAS=$EXTRAS bench/pipeline/run.sh" \
  > "$OUT/result.txt"
BARE=()
[ "$EXTRAS" = 1 ] || BARE=(--bare)
"$BENCH" --base "http://127.0.0.1:$PORT" --media "$MEDIA" --work "$OUT/work" --runs "$RUNS" "${BARE[@]}" | tee -a "$OUT/result.txt"
rm -rf "$OUT/work"
