#!/usr/bin/env bash
# Listing benchmark: the 1,000 videos of a Rutube channel on the service
# imitations, each listing answer 40 ms late, listed as korvel does (pages
# together once the first tells the total) beside a listing page after page.
# Target: korvel under 1.5 s.
#
# Usage: bench/extract/run.sh [BUILD_DIR]   (default: build-bench beside this repository's top)
# Settings (environment): DELAY (ms per listing answer, 40), RUNS (3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
OUT=$ROOT/bench/out/extract
mkdir -p "$OUT"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_BENCH=ON > "$OUT/cmake.log" ||
  { cat "$OUT/cmake.log" >&2; exit 2; }
ninja -C "$BUILD" korvel_listing_bench > "$OUT/build.log" || { tail -40 "$OUT/build.log" >&2; exit 2; }
BENCH=$(find "$BUILD" -name korvel_listing_bench -type f -perm -u+x | head -1)
"$BENCH" --delay "${DELAY:-40}" --runs "${RUNS:-3}" | tee "$OUT/result.txt"
