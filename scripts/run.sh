#!/usr/bin/env bash
# run.sh <build-dir>: starts the demo content server and the application pointed at
# it, the desktop window when a display exists, otherwise browser mode with the
# address to open. Ctrl-C stops everything this script started.
set -euo pipefail

build="${1:-build}"
demo="$build/tools/mirolanta-demo-server"
desktop="$build/src/shell/mirolanta"
web="$build/src/shell/mirolanta-web"
for exe in "$demo" "$web"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is not built; run 'make run'" >&2; exit 1; }
done

. "$(dirname "$0")/lib.sh"
ml_work
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for the line that starts with $2 in file $1 while process $3 lives; prints it.
await_line() {
  local file="$1" prefix="$2" pid="$3" line
  for _ in $(seq 300); do
    line="$(grep -m1 "^$prefix" "$file" 2>/dev/null || true)"
    if [ -n "$line" ]; then echo "${line#"$prefix"}"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

"$demo" --port 0 >"$work/demo.out" &
pids+=("$!")
origin="$(await_line "$work/demo.out" "origin: " "$!")" ||
  { echo "run.sh: the demo content server did not start" >&2; exit 1; }
export MIROLANTA_SERVER="$origin"
echo "Demo content server: $origin"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$desktop" ]; then
  echo "Opening the desktop window; close it or press Ctrl-C to stop."
  "$desktop" &
  pids+=("$!")
  wait "$!" || true
else
  "$web" --port 0 --content-port 0 >"$work/web.out" &
  pids+=("$!")
  app="$(await_line "$work/web.out" "app: " "$!")" ||
    { echo "run.sh: browser mode did not start" >&2; exit 1; }
  echo "No display found: open this address in a browser on this machine:"
  echo "  $app"
  echo "Press Ctrl-C to stop."
  wait "${pids[-1]}" || true
fi
