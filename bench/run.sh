#!/usr/bin/env bash
# Runs every benchmark against peers measured in the same run; results land in bench/results/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
status=0
for script in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build" || { echo "benchmark $(dirname "$script") failed" >&2; status=1; }
done
exit $status
