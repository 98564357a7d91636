#!/usr/bin/env bash
# Builds the page from the sources in ui/ into a build folder's resources (Python 3 only,
# no npm), where a development till of that build reads it; reloading the page shows it.
# scripts/build-ui.sh [--check]; MEALTIX_BUILD names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 ui/build.py --output "${MEALTIX_BUILD:-build}/resources/ui.html" "$@"
