#!/usr/bin/env bash
# Load: 1,000 overlapping command calls and 500 scheme requests while a download job
# runs; writes the counts and times to bench/results/load.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
cmake --build "$build" -j2 --target mirolanta_hardening_test >/dev/null
exe="$(find "$build" -type f -name mirolanta_hardening_test -perm -u+x | head -n1)"
ML_LOAD_REPORT="$here/../results/load.md" "$exe" --gtest_filter='Load.*' --gtest_brief=1 2>/dev/null
cat "$here/../results/load.md"
