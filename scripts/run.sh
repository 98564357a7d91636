#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the till on the development profile
# (~/.local/share/MealtixDesktopDevelopment); the system browser opens on it.
set -euo pipefail
cd "$(dirname "$0")/.."
MEALTIX_EXTRA_PACKAGES="xdg-utils" scripts/install-deps.sh
scripts/build.sh build -DMEALTIX_TESTS=OFF
exec build/mealtix
