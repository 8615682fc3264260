#!/usr/bin/env bash
# Times serve_request for a lesson page, a library script and an audio file against a
# plain read of the same files; then, when the browser mode has been built, its content
# origin against nginx serving the same site directory, both driven by wrk on loopback:
# small files, then a 200 MB file with one and with three clients at once, with each
# server's peak resident memory; last, the desktop window's process tree while a long
# lesson file plays (media.sh). Writes bench/results/serve.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
results="$here/../results/serve.md"
cmake --build "$build" -j2 --target bench_serve bench_serve_http >/dev/null
cmake --build "$build" -j2 --target mirolanta-web >/dev/null 2>&1 || true
# The peers, as `make bench` installs them (idempotent: nothing happens when present).
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  "$here/../../scripts/install-deps.sh" --bench || true
fi
PATH="$PATH:/usr/sbin"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The data directory of the browser mode under XDG_DATA_HOME=$work/xdg.
data="$work/xdg/org.mirolanta.desktop"
mkdir -p "$data"
"$build/bench/serve/bench_serve" "$data" "$results"

web="${MIROLANTA_WEB:-$(find "$build" -type f -name mirolanta-web -perm -u+x 2>/dev/null | head -n1)}"
if [ -z "$web" ] || ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  {
    echo
    echo "The content-origin comparison with nginx was not run: it needs the browser mode"
    echo "(\`mirolanta-web\`), \`wrk\` and \`nginx\` (nginx-light); missing here:"
    [ -n "$web" ] || echo "\`mirolanta-web\`"
    command -v wrk >/dev/null || echo "\`wrk\`"
    command -v nginx >/dev/null || echo "\`nginx\`"
  } >>"$results"
  cat "$results"
  exit 0
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: the same site directory, the same lookup order for extension-less lesson paths.
chmod -R a+rX "$work"
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/html html; text/javascript js; audio/mpeg mp3; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $data/site;
    add_header Access-Control-Allow-Origin "*";
    add_header Cache-Control "no-cache";
    location / { try_files \$uri \$uri.html \$uri/index.html =404; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

bare_port="$(free_port)"
"$build/bench/serve/bench_serve_http" "$data/site" "$bare_port" &
pids+=($!)

# Starts the browser mode on the bench's data directory; sets web_pid and origin.
start_web() {
  : >"$work/web.out"
  XDG_DATA_HOME="$work/xdg" "$web" --port 0 --content-port 0 >"$work/web.out" 2>"$work/web.err" &
  web_pid=$!
  pids+=("$web_pid")
  origin=""
  for _ in $(seq 100); do
    origin="$(sed -n 's/^content: //p' "$work/web.out" | head -n1)"
    [ -n "$origin" ] && break
    sleep 0.1
  done
  [ -n "$origin" ] || { echo "mirolanta-web printed no content origin" >&2; cat "$work/web.err" >&2; exit 1; }
  sleep 0.3
}
stop_web() {
  kill "$web_pid" 2>/dev/null || true
  wait "$web_pid" 2>/dev/null || true
}
start_web

# "Requests/sec" and "Transfer/sec" of one wrk run.
measure() {
  local out
  out="$(wrk -t2 -c8 -d5s "$1")"
  echo "$(awk '/^Requests\/sec/ {print $2}' <<<"$out") $(awk '/^Transfer\/sec/ {print $2}' <<<"$out")"
}

{
  echo
  echo "## Content origin of the browser mode against nginx"
  echo
  echo "Both on loopback, the same site directory, \`wrk -t2 -c8 -d5s\`, in the same run."
  echo "The content origin answers with serve_request (text rewritten, home link added); nginx"
  echo "sends the files as they are (sendfile). \"bare\" is the listeners' own HTTP layer answering"
  echo "every request with serve_request and nothing else (bench_serve_http; the same layer, text moved"
  echo "into the answer and files sent in pieces, as in the content origin): what the content origin"
  echo "can reach, so the gap between the two is the browser mode's own adapter."
  echo
  echo "| path | content origin req/s | transfer/s | bare req/s | transfer/s | nginx req/s | transfer/s | nginx / origin | nginx / bare |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
} >>"$results"
for path in /book/k/lesson/intro /_ext/cdn.jsdelivr.net/npm/lib@1/dist/lib.js /book/k/audio/a.mp3; do
  read -r o_rps o_tr <<<"$(measure "$origin$path")"
  read -r b_rps b_tr <<<"$(measure "http://127.0.0.1:$bare_port$path")"
  read -r n_rps n_tr <<<"$(measure "http://127.0.0.1:$nginx_port$path")"
  ratio="$(python3 -c "print(f'{$n_rps / $o_rps:.2f}')")"
  bare_ratio="$(python3 -c "print(f'{$n_rps / $b_rps:.2f}')")"
  echo "| $path | $o_rps | $o_tr | $b_rps | $b_tr | $n_rps | $n_tr | $ratio | $bare_ratio |" >>"$results"
done

# A 200 MB lesson video: one client, then three at once, each against a freshly started
# server, so that a process's peak resident memory (VmHWM) belongs to that run alone.
big=/book/k/video/lesson.mp4
mkdir -p "$data/site/book/k/video"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$data/site$big"
chmod a+r "$data/site$big"
mb=$((200 * 1024 * 1024))

kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The sum of field $1 (VmRSS, VmHWM) over nginx's master and workers.
nginx_kb() {
  local master total=0 p
  master="$(cat "$work/nginx/nginx.pid")"
  for p in "$master" $(pgrep -P "$master"); do total=$((total + $(kb "$p" "$1"))); done
  echo "$total"
}
# MB/s over all clients of a wrk run with $1 clients at once, each fetching the big file
# over and over for 5 s (wrk's "Transfer/sec", which counts every byte read).
measure_big() {
  wrk -t"$1" -c"$1" -d5s --timeout 60s "$2" | python3 -c '
import re, sys
value, unit = re.search(r"Transfer/sec:\s*([\d.]+)(\w+)", sys.stdin.read()).groups()
scale = {"B": 2**-20, "KB": 2**-10, "MB": 1, "GB": 2**10}[unit]
print(round(float(value) * scale))'
}
restart_nginx() {
  kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 50); do [ -e "$work/nginx/nginx.pid" ] || break; sleep 0.1; done
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
  sleep 0.3
}
# nginx's first start above runs in the foreground of a background job; from here on it
# is restarted as a daemon.
sed -i 's/^worker_processes 2;/worker_processes 2;\ndaemon on;/' "$work/nginx/nginx.conf"
trap 'kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true; cleanup' EXIT

{
  echo
  echo "## A 200 MB file, one and three clients at once"
  echo
  echo "\`wrk -tN -cN -d5s\` fetching $big (200 MB) over and over, three rounds per server taking"
  echo "turns (median of each); each row against a freshly"
  echo "started server. Memory: resident set right after the start and one small request, and"
  echo "the peak during the run (VmHWM; nginx: master and workers summed). Growth per client ="
  echo "(peak - start) / clients. Throughput: MB/s over all clients."
  echo
  echo "| clients | origin MB/s | origin start MB | origin peak MB | growth per client MB | nginx MB/s | nginx start MB | nginx peak MB | origin / nginx throughput |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >>"$results"
for clients in 1 3; do
  stop_web
  start_web
  curl -s -o /dev/null "$origin/book/k/lesson/intro"
  o_base="$(kb "$web_pid" VmRSS)"
  restart_nginx
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/book/k/lesson/intro"
  n_base="$(nginx_kb VmRSS)"
  # Three rounds, the two servers taking turns, so that a slow moment of the machine
  # falls on both; each server's figure is the median of its rounds and its peak the
  # highest over all of them.
  o_runs=() n_runs=()
  for _ in 1 2 3; do
    o_runs+=("$(measure_big "$clients" "$origin$big")")
    n_runs+=("$(measure_big "$clients" "http://127.0.0.1:$nginx_port$big")")
  done
  o_mbs="$(printf '%s\n' "${o_runs[@]}" | sort -n | sed -n 2p)"
  n_mbs="$(printf '%s\n' "${n_runs[@]}" | sort -n | sed -n 2p)"
  o_peak="$(kb "$web_pid" VmHWM)"
  n_peak="$(nginx_kb VmHWM)"
  python3 - "$clients" "$o_mbs" "$o_base" "$o_peak" "$n_mbs" "$n_base" "$n_peak" >>"$results" <<'PY'
import sys
c, o_mbs, o_base, o_peak, n_mbs, n_base, n_peak = map(float, sys.argv[1:])
print(f"| {c:.0f} | {o_mbs:.0f} | {o_base / 1024:.1f} | {o_peak / 1024:.1f} | "
      f"{(o_peak - o_base) / 1024 / c:.1f} | {n_mbs:.0f} | {n_base / 1024:.1f} | {n_peak / 1024:.1f} | "
      f"{o_mbs / n_mbs:.2f} |")
PY
done
cat "$results"
# The desktop window's side: its process tree while a long lesson file plays.
"$here/media.sh" "$build"
