#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev sqlite3 zlib1g-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libutf8proc-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata python3 openssl
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix
)
# Callers may ask for more, e.g. the browser opener for running the till.
read -r -a extra <<< "${MEALTIX_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")

# Browser tests: Debian's Chromium and fonts; node and npm from apt unless a node with npm is already there.
packages+=(chromium fonts-liberation2 fonts-dejavu-core)
{ command -v node >/dev/null && command -v npm >/dev/null; } || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
