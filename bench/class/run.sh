#!/usr/bin/env bash
# The class server with 40 phones on loopback, against nginx serving the same site
# directory: a demo book is downloaded into a fresh data directory, then the browser
# mode serves it with --class-port. `wrk -t4 -c40 -d5s --latency` on each lesson file
# (requests per second and the 99th percentile), the walk of 40 phones (walk.py: the
# lesson page, its style, script, picture and audio, over and over; the page's
# percentiles), and the class server's resident memory with 1, 10 and 40 clients at
# once. Writes bench/results/class.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
results="$here/../results/class.md"
seconds="${SECONDS_EACH:-5}"
cmake --build "$build" -j2 --target mirolanta-web mirolanta-demo-server >/dev/null
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  "$here/../../scripts/install-deps.sh" --bench || true
fi
PATH="$PATH:/usr/sbin"
web="$build/src/shell/mirolanta-web"
demo="$build/tools/mirolanta-demo-server"
. "$here/../nginx_static.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() {  # file, pattern: the first line's rest after the pattern
  local v=""
  for _ in $(seq 200); do
    v="$(sed -n "s/^$2//p" "$1" | head -n1)"
    [ -n "$v" ] && break
    sleep 0.05
  done
  [ -n "$v" ] || { echo "no '$2' line in $1" >&2; exit 1; }
  echo "$v"
}

# The demo content server, and one book downloaded from it by the application itself.
"$demo" --port 0 >"$work/demo.out" 2>&1 &
pids+=($!)
origin="$(wait_line "$work/demo.out" 'origin: *')"
data="$work/data"
mkdir -p "$data"
MIROLANTA_DATA_DIR="$data" MIROLANTA_SERVER="$origin" "$web" --port 0 --content-port 0 >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
pids+=($web_pid)
app="$(wait_line "$work/web.out" 'app: *')"
app_origin="${app%%/index.html*}"
token="${app##*token=}"
ipc() { curl -sf -X POST -H 'content-type: application/json' -H "x-mirolanta-token: $token" -d "$2" "$app_origin/_ipc/$1"; }
book="$(curl -sf "$origin/desktop/manifest.json" | python3 -c '
import json, sys
m = json.load(sys.stdin)
books = [b for c in m["classes"] for b in c["books"] if len(b["chapters"]) >= 2 and not b["id"].endswith("english")]
print(books[0]["id"])')"
ipc start_download "{\"plan\":{\"books\":[\"$book\"],\"chapters\":null}}" >/dev/null
for _ in $(seq 600); do
  ipc library '{}' | python3 -c 'import json,sys; l=json.load(sys.stdin); sys.exit(0 if not l["busy"] and l["books"] else 1)' && break
  sleep 0.1
done
key="$(ipc library '{}' | python3 -c 'import json,sys; l=json.load(sys.stdin); print(sorted(l["books"][0]["chapters"], key=lambda c: c["n"])[0]["key"])')"
kill "$web_pid"; wait "$web_pid" 2>/dev/null || true

# The class server: the browser mode that only serves, on loopback.
class_port="$(free_port)"
MIROLANTA_DATA_DIR="$data" MIROLANTA_SERVER="$origin" MIROLANTA_CLASS_ADDRESS=127.0.0.1 \
  "$web" --port 0 --content-port 0 --class-port "$class_port" >"$work/class.out" 2>"$work/class.err" &
class_pid=$!
pids+=($class_pid)
wait_line "$work/class.out" 'class: *' >/dev/null
class="http://127.0.0.1:$class_port"

# nginx: the same site directory; the lesson page by the same lookup (".html").
chmod -R a+rX "$work"
mkdir -p "$work/www"
rmdir "$work/www" && ln -s "$data/site" "$work/www"
nginx_port="$(free_port)"
write_static_nginx_conf "$work" "$nginx_port"
sed -i 's|root \(.*\); }|root \1; location / { try_files $uri $uri.html $uri/index.html =404; } }|' "$work/nginx/nginx.conf"
# A worker per core, as Debian's own nginx is set up: the class server may use every core too.
sed -i 's|^worker_processes 2;|worker_processes auto;|' "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
pids+=($!)
nginx_base="http://127.0.0.1:$nginx_port"
lesson="/book/$key/lesson/intro"
shared="$(cd "$data/site" && ls shared/css/*.css | head -n1)"
files=("/book/$key/lesson/lesson.css" "/book/$key/lesson/lesson.js" "/book/$key/images/figure.svg"
       "/$shared" "/book/$key/audio/narration.wav")
for base in "$class" "$nginx_base"; do
  for _ in $(seq 100); do curl -sf -o /dev/null "$base$lesson" && break; sleep 0.05; done
  for f in "$lesson" "${files[@]}"; do curl -sf -o /dev/null "$base$f" || { echo "$base$f not served" >&2; exit 1; }; done
done

# "req/s p99-ms" of one wrk run with 40 connections.
measure() {
  local out
  out="$(wrk -t4 -c40 -d"${seconds}s" --latency "$1")"
  local rps p99
  rps="$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.1f", v }' <<<"$out")"
  echo "$rps $p99"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

{
  echo "# Class server: 40 phones on loopback"
  echo
  echo "One demo book downloaded by the application, then served by \`mirolanta-web --class-port\`"
  echo "(the class server: class_route, then the content router, which rewrites the lesson page) and"
  echo "by nginx (sendfile, \`worker_processes auto\`: one worker per core, $(nproc) here) from the same site directory, in the same run, on a"
  echo "machine shared with other work (load $(cut -d' ' -f1-3 /proc/loadavg))."
  echo
  echo "## Each lesson file, \`wrk -t4 -c40 -d${seconds}s --latency\`"
  echo
  echo "| path | class server req/s | p99 ms | nginx req/s | p99 ms | class / nginx req/s |"
  echo "|---|---:|---:|---:|---:|---:|"
} >"$results"
for f in "$lesson" "${files[@]}"; do
  read -r c_rps c_p99 <<<"$(measure "$class$f")"
  read -r n_rps n_p99 <<<"$(measure "$nginx_base$f")"
  name="${f//$key/k}"
  ratio="$(awk -v c="$c_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", c / n }')"
  echo "| $name | $c_rps | $c_p99 | $n_rps | $n_p99 | $ratio |" >>"$results"
  echo "$ratio" >>"$work/ratios"
done
{
  echo
  echo "Class server / nginx on the lesson files: $(sort -n "$work/ratios" | head -n1)× to $(sort -n "$work/ratios" | tail -n1)× (goal: 0.8×)."
} >>"$results"

{
  echo
  echo "## 40 phones walking a lesson"
  echo
  echo "\`walk.py\`: 40 clients, each on one keep-alive connection, fetching the lesson page and then"
  echo "its style, script, picture, the shared style and the audio, over and over for ${seconds} s. The"
  echo "lesson page's latency is timed from the request to the last byte of the answer."
  echo
  echo "| server | lesson page p50 ms | lesson page p99 ms | walks/s | requests/s | errors |"
  echo "|---|---:|---:|---:|---:|---:|"
} >>"$results"
for who in class nginx; do
  if [ "$who" = class ]; then port="$class_port"; else port="$nginx_port"; fi
  read -r p50 p99 walks rps errors <<<"$(python3 "$here/walk.py" 127.0.0.1 "$port" "$seconds" 40 "$lesson" "${files[@]}")"
  echo "| $who | $p50 | $p99 | $walks | $rps | $errors |" >>"$results"
done
echo >>"$results"
echo "The walkers are one Python process (its interpreter lock included), the same for both servers." >>"$results"

{
  echo
  echo "## The class server's memory while serving"
  echo
  echo "Resident memory (VmRSS) of the process after a ${seconds} s wrk run on the lesson page with N"
  echo "connections at once, one run after another."
  echo
  echo "| phones | resident MB |"
  echo "|---:|---:|"
} >>"$results"
echo "| 0 | $(awk -v k="$(rss_kb "$class_pid")" 'BEGIN { printf "%.1f", k / 1024 }') |" >>"$results"
for n in 1 10 40; do
  wrk -t1 -c"$n" -d"${seconds}s" "$class$lesson" >/dev/null
  echo "| $n | $(awk -v k="$(rss_kb "$class_pid")" 'BEGIN { printf "%.1f", k / 1024 }') |" >>"$results"
done
first_visits="$(grep -c '^class: first visit from' "$work/class.err" || true)"
{
  echo
  echo "Standard error held $first_visits \"class: first visit\" line(s) for the whole run: every client came from 127.0.0.1."
} >>"$results"
cat "$results"
