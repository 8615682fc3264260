#!/usr/bin/env bash
# second_start_test.sh <mirolanta-web> [windows]
# Two browser-mode processes on one data directory: the second is refused with a
# message naming the directory, exits non-zero and changes nothing; the first keeps
# its library and keeps serving; once the first has ended, a new start succeeds.
# With "windows", <mirolanta-web> starts the Windows program under Wine, which names the
# data directory by its Windows path.
set -uo pipefail

web="$1"
platform="${2:-linux}"
. "$(dirname "$0")/../../../scripts/lib.sh"
ml_work

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "--- $f ---" >&2; cat "$f" >&2; }; done
  exit 1
}

export XDG_DATA_HOME="$work/data" HOME="$work/home" MIROLANTA_SERVER="http://127.0.0.1:9"
data="$XDG_DATA_HOME/org.mirolanta.desktop"
export MIROLANTA_DATA_DIR="$data"
shown="$data"
[ "$platform" = windows ] && { shown="Z:$data"; shown="${shown//\//\\}"; }
mkdir -p "$data/site"
printf '%s' '{"server":null,"shared_hash":null,"shared_files":[],"ext":{},"books":{"fake":{"id":"fake","title":"one","class_n":1,"class_label":"one","cover":null,"color":null,"downloaded_at":"2026-01-01T00:00:00Z","chapters":{}}}}' \
  >"$data/state.json"

# Starts mirolanta-web as $1 and waits for its addresses.
start() {
  "$web" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=("$!")
  local deadline=$((SECONDS + 20))
  until grep -q '^content: ' "$work/$1.out" 2>/dev/null; do
    kill -0 "${pids[-1]}" 2>/dev/null || fail "$1 start ended early"
    [ "$SECONDS" -ge "$deadline" ] && fail "$1 start printed no addresses"
    sleep 0.2
  done
}

# Every entry under the data directory with its size, time and content digest.
snapshot() {
  (cd "$data" && find . -printf '%p %y %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

start first
snapshot >"$work/before"

timeout 30 "$web" >"$work/second.out" 2>"$work/second.err"
rc=$?
[ "$rc" -ne 124 ] || fail "the second start kept running"
[ "$rc" -ne 0 ] || fail "the second start exited 0"
expected="error while running মিরোলান্তা: another copy of মিরোলান্তা is using the data directory $shown"
said="$(tr -d '\r' <"$work/second.err")"
[ "$said" = "$expected" ] || fail "second start said: $said"
[ ! -s "$work/second.out" ] || fail "the second start printed addresses: $(cat "$work/second.out")"
snapshot >"$work/after"
cmp -s "$work/before" "$work/after" || fail "the data directory changed: $(diff "$work/before" "$work/after")"
echo "ok: second start refused with exit status $rc"

# The first still serves its whole library.
url="$(tr -d '\r' <"$work/first.out" | sed -n 's/^app: //p')"
origin="${url%%/index.html*}"
token="${url##*token=}"
library="$(curl -sf -X POST -H "x-mirolanta-token: $token" -d '{}' "$origin/_ipc/library")" ||
  fail "the first process no longer answers"
grep -q '"fake"' <<<"$library" || fail "the first process lost its book: $library"
echo "ok: the first process keeps its library"

# The lock goes with its owner, whatever way it ends.
kill -KILL "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
start third
echo "ok: a start after the owner ended succeeds"
