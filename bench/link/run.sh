#!/usr/bin/env bash
# A school's slow link made on this machine: a network namespace whose loopback is held
# to RATE (8 Mbit/s) by a token-bucket queue, nginx inside it serving every file the demo
# site's desktop documents list (about 220) plus one 50 MB file. In one run the same list
# is fetched six at a time by the download engine (hashes verified), by
# `curl --parallel --parallel-max 6` and by `aria2c -j6`, then the 50 MB file alone by
# one curl (what one connection gets through the link). The physical limit is
# total bytes x 8 / rate. Then the link that drops: the same bucket, every connection
# through it aborted and the loopback down for CUT_S (5) seconds every PERIOD_S (30),
# nginx serving the whole demo site with a FLAKY_MB (100) MB file in its first book; the
# application downloads every book through its commands as its page drives it (a job
# that ends with a network failure is continued once the server answers again), against
# one `curl -C -` per file, run again after each failure (six at a time; curl's own --retry
# starts a try over from where that run began) and `aria2c --continue -j6` with
# retries. Its limit is the bytes x 8 / rate over the link's up-time during the run.
# Writes bench/results/link.md.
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
flaky_runs="${FLAKY_RUNS:-1}"
flaky_mb="${FLAKY_MB:-100}"
cut_s="${CUT_S:-5}"
period_s="${PERIOD_S:-30}"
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
  [ -n "${cutter_pid:-}" ] && kill "$cutter_pid" 2>/dev/null || true
  if [ -n "${nginx2_pid:-}" ]; then
    kill "$nginx2_pid" 2>/dev/null || true
    [ -s "$work/flaky/nginx/nginx.pid" ] && kill "$(cat "$work/flaky/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
    wait "$nginx2_pid" 2>/dev/null || true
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

# The link that drops. A second nginx in the same namespace serves the whole demo site.
flaky="$work/flaky"
mkdir -p "$flaky"
"$bench" site-app "$flaky/www" "$flaky/list.txt" "$flaky_mb"
flaky_files=$(wc -l < "$flaky/list.txt")
flaky_bytes=$(awk '{ s += $2 } END { print s }' "$flaky/list.txt")
port2=8081
write_static_nginx_conf "$flaky" "$port2"
ip netns exec "$ns" nginx -p "$flaky/nginx" -c "$flaky/nginx/nginx.conf" -g 'daemon off;' &
nginx2_pid=$!
base2="http://127.0.0.1:$port2"
for _ in $(seq 100); do
  in_ns curl -sf -o /dev/null "$base2/desktop/manifest.json" && break
  sleep 0.05
done
awk -v b="$base2" -v d="$flaky/out" '{ print b "/" $1 " " d "/" $1 }' "$flaky/list.txt" > "$flaky/pairs.txt"
awk -v b="$base2" '{ print b "/" $1; print "  out=" $1 }' "$flaky/list.txt" > "$flaky/aria2.txt"

# Every PERIOD_S seconds the link goes down for CUT_S: the loopback is down (nothing
# passes, a connect waits) and every connection through it is aborted, as when a mobile
# link drops and comes back.
cutter() {
  while :; do
    sleep $((period_s - cut_s))
    in_ns ip link set lo down
    in_ns ss -K "( sport = :$port2 or dport = :$port2 )" >/dev/null 2>&1 || true
    sleep "$cut_s"
    in_ns ip link set lo up
  done
}
# Seconds of up-time in the first T seconds of the cutter's cycle.
uptime_of() {
  awk -v t="$1" -v p="$period_s" -v c="$cut_s" 'BEGIN {
    n = int(t / p); r = t - n * p; u = p - c
    printf "%.2f", n * u + (r < u ? r : u) }'
}
# Every listed file under DIR, compared with its content hash.
verified() {
  local dir="$1" bad=0 path size hash
  while read -r path size hash; do
    [ "$(sha256sum "$dir/$path" 2>/dev/null | cut -c1-20)" = "$hash" ] || bad=$((bad + 1))
  done < "$flaky/list.txt"
  echo "$bad"
}
# Runs a command in the namespace while the link drops, with its output emptied first;
# appends "seconds up_seconds wire_bytes unverified_files" to NAME.times.
measure_flaky() {
  local name="$1" dir="$2"; shift 2
  rm -rf "$flaky/out"; mkdir -p "$flaky/out"
  sync
  local s0 t0 t1 secs
  s0=$(sent)
  cutter & cutter_pid=$!
  t0=$(date +%s.%N)
  in_ns "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed:" >&2; cat "$work/err.txt" >&2; }
  t1=$(date +%s.%N)
  kill "$cutter_pid" 2>/dev/null || true
  wait "$cutter_pid" 2>/dev/null || true
  cutter_pid=""
  in_ns ip link set lo up
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  echo "$secs $(uptime_of "$secs") $(( $(sent) - s0 )) $(verified "$dir")" >> "$flaky/$name.times"
}
for i in $(seq "$flaky_runs"); do
  echo "dropping link, run $i: application" >&2
  measure_flaky app "$flaky/out/site" env MIROLANTA_SERVER="$base2" "$bench" app "$flaky/out"
  echo "dropping link, run $i: curl -C -" >&2
  # curl's own --retry goes back to where that run of curl began (it cuts off what the
  # failed try wrote), so curl continues a file only when it is run again with -C -:
  # a second after each failure.
  measure_flaky curl "$flaky/out" xargs -P 6 -n 2 sh -c \
    'until curl -s --fail --create-dirs -C - -o "$2" "$1"; do sleep 1; done' _ \
    < "$flaky/pairs.txt"
  echo "dropping link, run $i: aria2c --continue" >&2
  measure_flaky aria2 "$flaky/out" aria2c -j6 -x1 -q --continue=true --max-tries=0 --retry-wait=1 \
    --allow-overwrite=true --auto-file-renaming=false --async-dns=false --max-download-result=10 \
    --optimize-concurrent-downloads=false --file-allocation=none --console-log-level=error \
    -d "$flaky/out" -i "$flaky/aria2.txt"
done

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

# The link that drops.
fcol() { awk -v c="$2" '{ print $c }' "$flaky/$1.times"; }
f_limit=$(awk -v b="$flaky_bytes" -v r="$rate_mbit" 'BEGIN { printf "%.2f", b * 8 / (r * 1e6) }')
for n in app curl aria2; do
  eval "f_${n}_t=\$(fcol $n 1 | median)"
done
# The figures of the run whose seconds are the median.
frow() { awk -v t="$2" '$1 == t { print; exit }' "$flaky/$1.times"; }
f_frac() { awk -v l="$f_limit" -v u="$1" 'BEGIN { printf "%.3f", l / u }'; }
if awk -v a="$f_aria2_t" -v c="$f_curl_t" 'BEGIN { exit !(a < c) }'; then f_peer="aria2c"; f_p_t=$f_aria2_t; else f_peer="curl"; f_p_t=$f_curl_t; fi
f_ratio=$(awk -v e="$f_app_t" -v p="$f_p_t" 'BEGIN { printf "%.3f", p / e }')
read -r _ f_app_up f_app_w f_app_bad <<<"$(frow app "$f_app_t")"
read -r _ f_curl_up f_curl_w f_curl_bad <<<"$(frow curl "$f_curl_t")"
read -r _ f_aria2_up f_aria2_w f_aria2_bad <<<"$(frow aria2 "$f_aria2_t")"
f_app_f=$(f_frac "$f_app_up")
f_goal_verified=$(awk -v a="$f_app_bad" 'BEGIN { print (a == 0 ? "met" : "not met") }')
f_goal_speed=$(awk -v r="$f_ratio" -v e="$f_app_t" -v p="$f_p_t" 'BEGIN {
  if (r >= 1) print "met"
  else if (r >= 0.99) printf "a tie (the application %.2f s slower, under 1 %%: within the spread of a run)\n", e - p
  else print "not met" }')
f_goal_limit=$(awk -v f="$f_app_f" 'BEGIN { print (f >= 0.8 ? "met" : "not met") }')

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
  echo
  echo "## A link that drops"
  echo
  echo "The same namespace and bucket; every $period_s s the link goes down for $cut_s s: the loopback is down"
  echo "(nothing passes, a connect waits) and every connection through it is aborted (\`ss -K\`), as"
  echo "when a mobile link drops and comes back. nginx serves the whole demo site, its first book"
  echo "listing one file of $flaky_mb MB: $flaky_files files, $(awk -v b="$flaky_bytes" 'BEGIN { printf "%.2f", b / 1e6 }') MB. The application downloads every"
  echo "book through its commands, as its page drives it (\`bench_link app\`: \`manifest\`, \`start_download\`;"
  echo "after a job that ends with a network failure, the server asked again after 5, 10, 20… s"
  echo "and the kept plan from \`info\` started again), so each file continues from its last byte"
  echo "(\`Range\`/\`If-Range\`), within a job and across jobs. The peers fetch the same files:"
  echo "\`until curl -s --fail -C - …; do sleep 1; done\`, one transfer per file, six at a time"
  echo "(\`xargs -P 6\`: curl's parallel mode cannot continue; and curl's own \`--retry\` goes back to where"
  echo "that run of curl began, cutting off what the failed try wrote, so only a new run continues), and \`aria2c -j6 -x1 --continue=true"
  echo "--max-tries=0 --retry-wait=1\`. Every file is then compared with its content hash."
  echo "Limit = bytes x 8 / rate = **$f_limit s of up-time**; a tool's fraction is that over the"
  echo "up-time the link had during its run. Runs per tool: $flaky_runs (median)."
  echo
  echo "| tool | seconds | up-time seconds | fraction of the up-time limit | bytes through the bucket | files not verified |"
  echo "|---|---|---|---|---|---|"
  echo "| application (commands, as the page) | $f_app_t | $f_app_up | $f_app_f | $f_app_w | $f_app_bad |"
  echo "| \`curl -C -\` per file, run again after each failure | $f_curl_t | $f_curl_up | $(f_frac "$f_curl_up") | $f_curl_w | $f_curl_bad |"
  echo "| \`aria2c --continue -j6\` | $f_aria2_t | $f_aria2_up | $(f_frac "$f_aria2_up") | $f_aria2_w | $f_aria2_bad |"
  echo
  echo "Faster peer: $f_peer. On the link that drops, faster peer's seconds / application's seconds: **$f_ratio**."
  echo "Goals: every file verified: **$f_goal_verified**; the application at least as fast as the faster"
  echo "peer: **$f_goal_speed**; at least 0.8 of the up-time limit: **$f_goal_limit** ($f_app_f)."
  echo
  echo "Runs (seconds, up-time seconds, bytes through the bucket, files not verified):"
  echo
  for n in app curl aria2; do
    echo "- $n: $(tr '\n' ';' < "$flaky/$n.times" | sed 's/;$//; s/;/, /g')"
  done
} > "$out"
cat "$out"
