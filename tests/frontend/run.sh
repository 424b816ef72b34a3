#!/usr/bin/env bash
# Browser tests of the page: the mock-runtime tests always run; the tests
# against the real "korvel --serve" run when the program (and, for the service
# imitations, korvel_imitations) is built, and skip with a message otherwise.
#   KORVEL_BIN          the korvel program (default: build/src/main/korvel)
#   KORVEL_IMITATIONS   the imitations program (default: build/tests/imitations/korvel_imitations)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$here"

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi

export KORVEL_BIN="${KORVEL_BIN:-$root/build/src/main/korvel}"
export KORVEL_IMITATIONS="${KORVEL_IMITATIONS:-$root/build/tests/imitations/korvel_imitations}"
rm -rf screenshots
exec node --test --test-concurrency=1 --test-reporter=tap --test-reporter-destination=stdout ./*.test.js
