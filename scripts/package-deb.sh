#!/usr/bin/env bash
# Makes dist/korvel_<version>_amd64.deb from the release build (CPack).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release >/dev/null
rm -rf dist/cpack
mkdir -p dist
(cd build && cpack -G DEB -B "$PWD/../dist/cpack" >/dev/null)
debs=(dist/cpack/korvel_*.deb)
deb=${debs[0]}
mv "$deb" dist/
rm -rf dist/cpack
echo "dist/$(basename "$deb")"
