#!/usr/bin/env bash
# Times loading and saving a large library state file against Python's JSON reader on
# the same file, and writes bench/results/state.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
cmake --build "$build" -j2 --target bench_state >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/state/bench_state" "$work" "$here/../results/state.md"
