#!/usr/bin/env bash
# Installs the page's style tools (eslint, prettier) at the versions
# package-lock.json pins, unless they are there already.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/eslint ] || [ ! -x node_modules/.bin/prettier ] ||
  [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
