#!/usr/bin/env bash
# Times serve_request for a lesson page, a library script and an audio file against a
# plain read of the same files; then, when the browser mode has been built, its content
# origin against nginx serving the same site directory, both driven by wrk on loopback.
# Writes bench/results/serve.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
results="$here/../results/serve.md"
cmake --build "$build" -j2 --target bench_serve bench_serve_http >/dev/null
cmake --build "$build" -j2 --target mirolanta-web >/dev/null 2>&1 || true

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

XDG_DATA_HOME="$work/xdg" "$web" --port 0 --content-port 0 >"$work/web.out" 2>"$work/web.err" &
pids+=($!)
origin=""
for _ in $(seq 100); do
  origin="$(sed -n 's/^content: //p' "$work/web.out" | head -n1)"
  [ -n "$origin" ] && break
  sleep 0.1
done
[ -n "$origin" ] || { echo "mirolanta-web printed no content origin" >&2; cat "$work/web.err" >&2; exit 1; }
sleep 0.3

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
  echo "sends the files as they are (sendfile). \"bare\" is a plain cpp-httplib server that answers"
  echo "every request with serve_request and nothing else (bench_serve_http; TCP_NODELAY and the"
  echo "body moved into the answer, as in the content origin): what the content origin can reach,"
  echo "so the gap between the two is the browser mode's own adapter."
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
cat "$results"
