#!/usr/bin/env bash
# Compiles the code that only other systems build, so a typo there fails here: every
# translation unit of src/ that holds Windows-only code, with Debian's mingw-w64 cross
# compiler, and the macOS layers, which declare their system calls themselves, with the
# host compiler. Syntax only: Debian has no Windows builds of the libraries, and the
# header-only ones (nlohmann-json, Boost) are given by their own folders.
set -euo pipefail
cd "$(dirname "$0")/.."

cross="x86_64-w64-mingw32-g++-posix"  # the posix thread model: std::thread and std::mutex
command -v "$cross" >/dev/null || { echo "missing $cross (scripts/install-deps.sh installs it)" >&2; exit 1; }

includes="$(mktemp -d)"
trap 'rm -rf "$includes"' EXIT
for header in nlohmann boost sqlite3.h sqlite3ext.h; do ln -s "/usr/include/$header" "$includes/$header"; done

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Isrc -I"$includes"
       -DMEALTIX_SOURCE_DIR='"."' -DMEALTIX_RESOURCE_DIR='"."' -DMEALTIX_PACKAGED_BUILD=0
       -DBOOST_ASIO_NO_DEPRECATED -D_WIN32_WINNT=0x0A00)

mapfile -t windows < <(grep -rlE --include='*.cpp' '_WIN32' src | grep -v '_test\.cpp$' | sort)
mapfile -t macos < <(grep -rl --include='*.cpp' 'MEALTIX_CHECK_MACOS_CODE' src | grep -v '_test\.cpp$' | sort)

status=0
printf '%s\n' "${windows[@]}" | xargs -P 4 -I{} sh -c 'exec "$0" "$@" {}' "$cross" "${flags[@]}" || status=1
if [ "${#macos[@]}" -gt 0 ]; then
  printf '%s\n' "${macos[@]}" | xargs -P 4 -I{} sh -c 'exec "$0" "$@" {}' "${CXX:-c++}" -std=c++20 -fsyntax-only \
    -Wall -Wextra -Wno-unused-parameter -Isrc -DMEALTIX_CHECK_MACOS_CODE || status=1
fi
[ "$status" -eq 0 ] && echo "Windows code: ${#windows[@]} files, macOS code: ${#macos[@]} files compile"
exit "$status"
