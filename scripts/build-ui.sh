#!/usr/bin/env bash
# Builds resources/ui.html from the page sources in ui/ (Python 3 only, no npm).
# scripts/build-ui.sh --check fails when the committed page is not the build of ui/.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 ui/build.py "$@"
