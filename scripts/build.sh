#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [release|asan|tsan|fuzz] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
jobs=${KORVEL_JOBS:-$(nproc)}
targets=()
# Paths inside the tree are hashed relative to it, so clones in other folders share the compiler cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
case "$kind" in
  # The benchmark programs are built with the tests so that they cannot rot.
  release) dir=build;      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_BENCH=ON) ;;
  asan)    dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "-DKORVEL_SANITIZE=address;undefined") ;;
  tsan)    dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKORVEL_SANITIZE=thread) ;;
  # The fuzz targets only, with the asan tree's flags so the libraries that
  # are not fuzzed come from the compiler cache (build-fuzz/ is the README's).
  fuzz)    dir=build-fuzz-check; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "-DKORVEL_SANITIZE=address;undefined" -DKORVEL_FUZZ=ON -DKORVEL_BUILD_TESTS=OFF)
           targets=(--target korvel_fuzzers) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"
