#!/usr/bin/env bash
# Runs every fuzz target of a MEALTIX_FUZZ build for a bounded time on a copy of its
# seed inputs (fuzz/corpus/<target>), so the repository is never written.
# Usage: fuzz/run.sh [seconds per target, default 20] [build folder, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build="${2:-build-fuzz}"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  target="$build/fuzz/${name}_fuzz"
  mkdir -p "$work/$name/corpus" "$work/$name/tmp"
  cp "$seeds"* "$work/$name/corpus/"
  echo "== $name: ${seconds}s"
  # Profiles the targets create go to the work folder too.
  if ! TMPDIR="$work/$name/tmp" "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/${name}-" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
    echo "FAILED: $name (inputs in $artifacts)"
    tail -n 60 "$work/$name/log"
    status=1
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$name/log" || true
done
exit "$status"
