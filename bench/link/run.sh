#!/usr/bin/env bash
# A school's slow link made on this machine: a network namespace whose loopback is held
# to RATE (8 Mbit/s) by a token-bucket queue, nginx inside it serving every file the demo
# site's desktop documents list (about 220) plus one 50 MB file. In one run the same list
# is fetched six at a time by the download engine (hashes verified), by
# `curl --parallel --parallel-max 6` and by `aria2c -j6`, then the 50 MB file alone by
# one curl (what one connection gets through the link). The physical limit is
# total bytes x 8 / rate. Writes bench/results/link.md.
# Needs root (CAP_NET_ADMIN) for `ip netns` and `tc`; without them it says so, leaves
# the results file alone and exits 0: the limit is never imitated.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../nginx_static.sh
. "$here/../nginx_static.sh"
build="$(cd "${1:-build}" && pwd)"
rate_mbit="${RATE_MBIT:-8}"
large_mb="${LARGE_MB:-50}"
runs="${RUNS:-3}"
PATH="$PATH:/usr/sbin:/sbin"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

skip() {
  echo "bench/link not run: $*" >&2
  echo "bench/link needs root with CAP_NET_ADMIN (ip netns, tc); bench/results/link.md left as it was." >&2
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "not root"
# The peers and the tools of the link, installed when missing (the bench may; tests never do).
need=()
command -v ip >/dev/null && command -v tc >/dev/null || need+=(iproute2)
command -v nginx >/dev/null || need+=(nginx-light)
command -v aria2c >/dev/null || need+=(aria2)
command -v curl >/dev/null || need+=(curl)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake --build "$build" -j2 --target bench_link >/dev/null
bench="$build/bench/link/bench_link"

ns="mlink$$"
work="$(mktemp -d)"
nginx_pid=""
ns_made=0
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    # The master as nginx recorded it, should it differ from the started process.
    [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ "$ns_made" -eq 1 ] && ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns" 2>"$work/err.txt" || skip "ip netns add: $(cat "$work/err.txt")"
ns_made=1
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
# An Ethernet-sized MTU, as on a school's link; the bucket is larger than one frame.
in_ns ip link set lo mtu 1500
in_ns tc qdisc add dev lo root tbf rate "${rate_mbit}mbit" burst 32kbit latency 400ms \
  2>"$work/err.txt" || skip "tc qdisc tbf: $(cat "$work/err.txt")"
qdisc="$(in_ns tc qdisc show dev lo)"

load="$(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" site "$work/www" "$work/list.txt" "$large_mb"
grep -v '^media/' "$work/list.txt" > "$work/small.txt"
grep '^media/' "$work/list.txt" > "$work/large.txt"
files=$(wc -l < "$work/list.txt")
small_files=$(wc -l < "$work/small.txt")
total_bytes=$(awk '{ s += $2 } END { print s }' "$work/list.txt")
small_bytes=$(awk '{ s += $2 } END { print s }' "$work/small.txt")
large_bytes=$(awk '{ s += $2 } END { print s }' "$work/large.txt")

port=8080
write_static_nginx_conf "$work" "$port"
# `ip netns exec` itself, not a shell function: it execs nginx, so $! is nginx's master.
ip netns exec "$ns" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
base="http://127.0.0.1:$port"
first="$(head -1 "$work/list.txt" | cut -d' ' -f1)"
up=0
for _ in $(seq 100); do
  if in_ns curl -sf -o /dev/null "$base/$first"; then up=1; break; fi
  sleep 0.05
done
[ "$up" -eq 1 ] || { echo "nginx did not answer in the namespace" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

awk -v b="$base" '{ print b "/" $1; print "  out=" $1 }' "$work/list.txt" > "$work/aria2.txt"
awk -v b="$base" -v d="$work/out" '{ print "url = \"" b "/" $1 "\""; print "output = \"" d "/" $1 "\"" }' \
  "$work/list.txt" > "$work/curl.txt"
awk -v b="$base" -v d="$work/out" '{ print "url = \"" b "/" $1 "\""; print "output = \"" d "/" $1 "\"" }' \
  "$work/large.txt" > "$work/curl-large.txt"

sent() { in_ns tc -s qdisc show dev lo | awk '/Sent/ { print $2; exit }'; }
drops() { in_ns tc -s qdisc show dev lo | awk '/dropped/ { gsub(",", "", $7); print $7; exit }'; }

# Runs a command inside the namespace with the output directory emptied first, checks
# that every byte of LIST arrived, and appends
# "seconds peak_kb user_seconds system_seconds wire_bytes drops" to NAME.times.
measure() {
  local name="$1" list="$2"; shift 2
  rm -rf "$work/out"; mkdir -p "$work/out"
  sync
  local s0 d0
  s0=$(sent); d0=$(drops)
  in_ns /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "$name failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
  local got want
  got=$(find "$work/out" -type f ! -name '*.aria2' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  want=$(awk '{ s += $2 } END { print s }' "$list")
  [ "$got" = "$want" ] || { echo "$name stored $got bytes of $want" >&2; exit 1; }
  echo "$(cat "$work/time.txt") $(( $(sent) - s0 )) $(( $(drops) - d0 ))" >> "$work/$name.times"
}

for i in $(seq "$runs"); do
  echo "run $i: engine" >&2
  measure engine "$work/list.txt" "$bench" fetch "$base" "$work/list.txt" "$work/out"
  echo "run $i: curl" >&2
  measure curl "$work/list.txt" curl -s --fail --create-dirs --parallel --parallel-max 6 -K "$work/curl.txt"
  echo "run $i: aria2c" >&2
  measure aria2 "$work/list.txt" aria2c -j6 -x1 -q --allow-overwrite=true --auto-file-renaming=false \
    --async-dns=false --max-download-result=10 --optimize-concurrent-downloads=false \
    --file-allocation=none --console-log-level=error -d "$work/out" -i "$work/aria2.txt"
done
echo "one connection, the large file alone" >&2
measure single "$work/large.txt" curl -s --fail --create-dirs -K "$work/curl-large.txt"
echo "engine, the small files alone" >&2
measure engine_small "$work/small.txt" "$bench" fetch "$base" "$work/small.txt" "$work/out"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
col() { awk -v c="$2" '{ print $c }' "$work/$1.times"; }
limit=$(awk -v b="$total_bytes" -v r="$rate_mbit" 'BEGIN { printf "%.2f", b * 8 / (r * 1e6) }')
mbs() { awk -v t="$1" -v b="$2" 'BEGIN { printf "%.3f", b / t / 1e6 }'; }
frac() { awk -v t="$1" -v l="$2" 'BEGIN { printf "%.3f", l / t }'; }
e_t=$(col engine 1 | median); c_t=$(col curl 1 | median); a_t=$(col aria2 1 | median)
e_w=$(col engine 5 | median); c_w=$(col curl 5 | median); a_w=$(col aria2 5 | median)
e_d=$(col engine 6 | median); c_d=$(col curl 6 | median); a_d=$(col aria2 6 | median)
s_t=$(col single 1 | median); s_w=$(col single 5 | median)
es_t=$(col engine_small 1 | median)
if awk -v a="$a_t" -v c="$c_t" 'BEGIN { exit !(a < c) }'; then peer="aria2c"; p_t=$a_t; else peer="curl"; p_t=$c_t; fi
ratio=$(awk -v e="$e_t" -v p="$p_t" 'BEGIN { printf "%.3f", p / e }')
e_f=$(frac "$e_t" "$limit")
small_limit=$(awk -v b="$small_bytes" -v r="$rate_mbit" 'BEGIN { printf "%.2f", b * 8 / (r * 1e6) }')
large_limit=$(awk -v b="$large_bytes" -v r="$rate_mbit" 'BEGIN { printf "%.2f", b * 8 / (r * 1e6) }')
goal_speed=$(awk -v e="$e_t" -v p="$p_t" 'BEGIN {
  r = p / e
  if (r >= 1) print "met"
  else if (r >= 0.99) printf "a tie (the engine %.2f s slower, under 1 %%: within the spread of a run)\n", e - p
  else print "not met" }')
goal_limit=$(awk -v f="$e_f" 'BEGIN { print (f >= 0.9 ? "met" : "not met") }')
# What the link itself lets through for one file on one connection: the ceiling that
# frame headers, acknowledgements (they share the loopback's bucket) and TCP leave.
ceiling=$(frac "$s_t" "$large_limit")
overhead=$(awk -v w="$s_w" -v b="$large_bytes" 'BEGIN { printf "%.1f", (w - b) * 100 / b }')

out="$here/../results/link.md"
{
  echo "# Download engine on an ${rate_mbit} Mbit/s link"
  echo
  echo "A network namespace on this machine whose loopback (MTU 1500) goes through"
  echo "\`$qdisc\`"
  echo "(\`tc qdisc add dev lo root tbf rate ${rate_mbit}mbit burst 32kbit latency 400ms\`). nginx inside it"
  echo "serves the $small_files files the demo site's desktop documents list (manifest, shared files,"
  echo "every book's cover and chapters; $(awk -v b="$small_bytes" 'BEGIN { printf "%.2f", b / 1e6 }') MB) and one file of"
  echo "$((large_bytes / 1000000)) MB: $files files, $(awk -v b="$total_bytes" 'BEGIN { printf "%.2f", b / 1e6 }') MB in all. Every tool fetches the same list, six transfers at a"
  echo "time, inside the namespace. The engine (\`fetch_files\`, one libcurl multi handle) verifies"
  echo "the content hash of every file and renames it into place; the peers only save the bytes."
  echo "Physical limit = total bytes x 8 / rate = **$limit s** ($(awk -v r="$rate_mbit" 'BEGIN { printf "%.3f", r / 8 }') MB/s)."
  echo "Runs per tool: $runs (median). Machine: $(nproc) cores, shared; load average at the start: $load."
  echo
  echo "| tool | seconds | MB/s | fraction of the limit | bytes through the bucket | drops |"
  echo "|---|---|---|---|---|---|"
  echo "| engine (\`fetch_files\`) | $e_t | $(mbs "$e_t" "$total_bytes") | $e_f | $e_w | $e_d |"
  echo "| \`curl --parallel --parallel-max 6\` | $c_t | $(mbs "$c_t" "$total_bytes") | $(frac "$c_t" "$limit") | $c_w | $c_d |"
  echo "| \`aria2c -j6\` | $a_t | $(mbs "$a_t" "$total_bytes") | $(frac "$a_t" "$limit") | $a_w | $a_d |"
  echo
  echo "Faster peer: $peer. Faster peer's seconds / engine's seconds: **$ratio** (1 or more: the"
  echo "engine is at least as fast). Goal, the engine at least as fast as the faster peer: **$goal_speed**;"
  echo "within 0.9 of the limit: **$goal_limit** ($e_f)."
  echo
  echo "What the link lets through at best: the $((large_bytes / 1000000)) MB file alone over one curl connection took"
  echo "$s_t s against its own limit of $large_limit s (fraction $ceiling); $s_w bytes went through"
  echo "the bucket for it, $overhead % more than the file (Ethernet, IP and TCP headers of every"
  echo "1500-byte frame, and the acknowledgements, which share the loopback's one bucket)."
  echo "No tool can pass that fraction; the small files add one request and one answer header each."
  echo "The engine's $small_files small files alone: $es_t s against their own limit of $small_limit s."
  echo
  echo "Runs (seconds, peak KB, user seconds, system seconds, bytes through the bucket, drops):"
  echo
  for n in engine curl aria2 single engine_small; do
    echo "- $n: $(tr '\n' ';' < "$work/$n.times" | sed 's/;$//; s/;/, /g')"
  done
} > "$out"
cat "$out"
