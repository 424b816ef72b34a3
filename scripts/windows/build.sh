#!/usr/bin/env bash
# Cross-builds Korvel for 64-bit Windows into build-windows/, with the
# libraries of scripts/windows/build-deps.sh. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${KORVEL_JOBS:-$(nproc)}
cache=$(bash scripts/windows/build-deps.sh --print-cache)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# -O2 as the Linux build (gcc 12 at -O3 raises false -Wrestrict alarms).
# Subsystems that do not build for Windows yet stay out of this tree (test
# folders of the same name included).
skip=${KORVEL_WINDOWS_SKIP-"imitations"}
if [ ! -f build-windows/build.ninja ]; then
  cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DKORVEL_MINGW_DEPS="$cache" "-DKORVEL_SKIP=$skip" "$@" >/dev/null
fi
# A tree made when fewer subsystems built keeps its old list until told.
grep -qxF "KORVEL_SKIP:STRING=$skip" build-windows/CMakeCache.txt ||
  cmake -B build-windows "-DKORVEL_SKIP=$skip" >/dev/null
nice cmake --build build-windows -j "$jobs"
