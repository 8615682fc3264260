# Sourced by the download benches: nginx as a plain static server of "$1/www" on
# 127.0.0.1:"$2", its configuration, pid, logs and temporary files all under "$1/nginx".
write_static_nginx_conf() {
  local work="$1" port="$2" user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
}

# Serves "$1/www" with nginx on the first free port from 18310 on, and waits until the file
# "$2" (a path under www) answers. Sets nginx_pid (for the caller's clean-up) and base.
start_static_nginx() {
  local work="$1" probe="$2" port="" p
  for p in $(seq 18310 18990); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
  done
  [ -n "$port" ] || { echo "no free port" >&2; return 1; }
  write_static_nginx_conf "$work" "$port"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -sf -o /dev/null "$base/$probe" && break; sleep 0.05; done
}
