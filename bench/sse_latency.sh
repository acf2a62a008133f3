#!/usr/bin/env bash
# Event-stream latency: 1,000 events from an HTTPS upstream (client
# certificate required) relayed through the agent, and through nginx with
# proxy_buffering off as the reference. Reports p50/p99 of the delay
# between the upstream's write and the client's read. Goal: p99 <= 1 ms.
source "$(dirname "$0")/lib.sh"
need node nginx openssl python3
EVENTS=${EVENTS:-1000}
INTERVAL=${INTERVAL:-5}
make_certs
UPSTREAM_PORT=$(free_port)
node "$BENCH_DIR/sse_server.js" "$CERTS" "$UPSTREAM_PORT" "$EVENTS" "$INTERVAL" &
PIDS+=($!)
wait_port "$UPSTREAM_PORT"
start_agent -loglevel error

NGINX_PORT=$(free_port)
start_nginx front 1 "$NGINX_PORT" "server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass https://127.0.0.1:$UPSTREAM_PORT;
      proxy_buffering off;
      proxy_http_version 1.1;
      proxy_ssl_certificate $CERTS/client.pem;
      proxy_ssl_certificate_key $CERTS/client.key;
    }
  }"

read -r n a50 a99 < <(node "$BENCH_DIR/sse_client.js" "$AGENT_PORT" "http://tolvane-vouch/sse")
read -r m n50 n99 < <(node "$BENCH_DIR/sse_client.js" "$NGINX_PORT" "http://127.0.0.1:$NGINX_PORT/sse")
echo "agent: $n events, p50 $a50 ms, p99 $a99 ms (goal p99 <= 1 ms)"
echo "nginx: $m events, p50 $n50 ms, p99 $n99 ms; p99 ratio agent/nginx $(ratio "$a99" "$n99")"
