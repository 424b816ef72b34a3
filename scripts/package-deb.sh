#!/usr/bin/env bash
# Makes dist/korvel_<version>_amd64.deb from the release build (CPack).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release >/dev/null
mkdir -p dist
(cd build && cpack -G DEB -B "$PWD/../dist/cpack" >/dev/null)
deb=$(ls -t dist/cpack/korvel_*.deb | head -n 1)
mv "$deb" dist/
rm -rf dist/cpack
echo "dist/$(basename "$deb")"
