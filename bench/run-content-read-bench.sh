#!/bin/sh
# Runs qm_content_read_bench against nginx on 127.0.0.1 (installed here when missing; the benchmark
# needs it, the project does not) and then against the fake file server of the tests.
#
# Usage: bench/run-content-read-bench.sh <bench binary> [megabytes, default 1024] [rounds, default 5]
set -eu
bench=${1:?usage: run-content-read-bench.sh <path to qm_content_read_bench> [megabytes] [rounds]}
megabytes=${2:-1024}
rounds=${3:-5}

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  sudo_=""
  [ "$(id -u)" -ne 0 ] && sudo_=sudo
  $sudo_ apt-get install -y --no-install-recommends nginx-light || $sudo_ apt-get install -y --no-install-recommends nginx
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
trap 'if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/tmp"
"$bench" --write "$work/www/big.bin" "$megabytes"
# nginx's workers run as an unprivileged user when started by root.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/big.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
worker_processes auto;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"

echo "== nginx on 127.0.0.1"
"$bench" "$megabytes" "$rounds" "http://127.0.0.1:$port/big.bin"
echo "== fake file server"
"$bench" "$megabytes" "$rounds"
