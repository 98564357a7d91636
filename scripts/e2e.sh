#!/usr/bin/env bash
# Browser tests of the page: playwright-core (from npm, installed from the committed lock
# file; it never downloads a browser) drives Debian's Chromium against the built till.
# MEALTIX_BINARY names another till binary (default build/mealtix, brought up to date with
# its page from ui/ first); screenshots go to MEALTIX_ARTIFACTS (default
# /tmp/mealtix-e2e-artifacts).
set -euo pipefail
cd "$(dirname "$0")/.."

chromium="${MEALTIX_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "e2e: $chromium is missing (scripts/install-deps.sh installs chromium)" >&2
  exit 1
fi
if [ -z "${MEALTIX_BINARY:-}" ]; then
  if [ -f build/CMakeCache.txt ]; then
    cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target mealtix
  else
    scripts/build.sh build
  fi
  export MEALTIX_BINARY="$PWD/build/mealtix"
fi
export MEALTIX_ARTIFACTS="${MEALTIX_ARTIFACTS:-/tmp/mealtix-e2e-artifacts}"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

cd tests/e2e
npm ci --no-audit --no-fund --loglevel=error
echo "e2e: till $MEALTIX_BINARY, browser $chromium, screenshots in $MEALTIX_ARTIFACTS"

# Each test file starts its own till and browser; a few at a time keep small machines calm.
options=()
if node --help | grep -q -- '--test-concurrency'; then options+=(--test-concurrency=3); fi
exec node --test "${options[@]}" ./*.test.mjs
