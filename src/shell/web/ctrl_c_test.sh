#!/usr/bin/env bash
# ctrl_c_test.sh <mirolanta-web>
# Started from a terminal, the program ends on Ctrl-C typed there: through its own
# ordered shutdown, with exit status 0 (on Windows, a program that leaves Ctrl-C to the
# system ends with STATUS_CONTROL_C_EXIT instead), and the data directory's lock goes
# with it, so the next start succeeds.
set -uo pipefail

web="$1"
. "$(dirname "$0")/../../../scripts/lib.sh"
ml_work

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/terminal" ] && { echo "--- terminal ---" >&2; plain >&2; }
  exit 1
}
command -v script >/dev/null || fail "script (util-linux) is missing"

export MIROLANTA_DATA_DIR="$work/data" HOME="$work/home" MIROLANTA_SERVER="http://127.0.0.1:9"
# What the program wrote to its terminal, without the terminal's control sequences.
plain() { sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/terminal" 2>/dev/null | tr -d '\r'; }

# The program on a terminal of its own (script's), whose keyboard is the pipe "keys".
run_on_terminal() {
  rm -f "$work/terminal" "$work/keys"
  mkfifo "$work/keys"
  script -qfec "$web" "$work/terminal" <"$work/keys" >/dev/null 2>&1 &
  runner=$!
  pids+=("$runner")
  exec 7>"$work/keys"
  local deadline=$((SECONDS + 30))
  until plain | grep -q '^content:'; do
    kill -0 "$runner" 2>/dev/null || fail "the program ended before printing its addresses"
    [ "$SECONDS" -ge "$deadline" ] && fail "the program printed no addresses"
    sleep 0.2
  done
}

run_on_terminal
printf '\003' >&7  # Ctrl-C
deadline=$((SECONDS + 20))
while kill -0 "$runner" 2>/dev/null; do
  [ "$SECONDS" -ge "$deadline" ] && fail "still running 20 s after Ctrl-C"
  sleep 0.2
done
wait "$runner"
rc=$?
exec 7>&-
[ "$rc" -eq 0 ] || fail "Ctrl-C ended the program with status $rc"
echo "ok: Ctrl-C ends the program with status 0"

run_on_terminal
echo "ok: the next start succeeds"
printf '\003' >&7
wait "$runner"
exec 7>&-
