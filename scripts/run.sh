#!/usr/bin/env bash
# Installs what is missing, builds Korvel and starts it: a window when a display
# exists, otherwise it serves the page and prints the address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
exec ./build/src/main/korvel "$@"
