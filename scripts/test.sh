#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the unit and HTTP tests on a
# normal build, the code of other systems compiled for syntax, then the unit tests again
# built with AddressSanitizer and UBSan, then the fuzz targets (a clang build of their own)
# for a short bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || echo 2)"

python3 -B -m unittest discover -s tools/tests
scripts/check-system-code.sh

scripts/build.sh build
(cd build && ctest --output-on-failure -j 2)
scripts/e2e.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMEALTIX_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -R '^unit$')

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALTIX_FUZZ=ON \
  -DMEALTIX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
fuzz/run.sh 20 build-fuzz
