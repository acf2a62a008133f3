#!/usr/bin/env bash
# Forwarded small requests: wrk with 64 keep-alive connections sends proxy
# requests for a 1 KiB answer from an HTTPS upstream that requires a client
# certificate, through the agent and through nginx doing the same job
# (proxy_pass https with proxy_ssl_certificate and upstream keep-alive).
# Rounds alternate between the two; the figure is the ratio of medians.
source "$(dirname "$0")/lib.sh"
need wrk nginx openssl python3
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
make_certs
start_upstream
start_agent

NGINX_PORT=$(free_port)
start_nginx front "$(nproc)" "$NGINX_PORT" "upstream up { server 127.0.0.1:$UPSTREAM_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass https://up;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_ssl_certificate $CERTS/client.pem;
      proxy_ssl_certificate_key $CERTS/client.key;
      proxy_ssl_trusted_certificate $CERTS/ca.pem;
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
  }"

# wrk sends the request line with the absolute URL, as a proxy client does.
cat > "$WORK/proxy.lua" <<'LUA'
wrk.path = "http://tolvane-vouch/k1"
LUA
rps() { awk '/Requests\/sec/ {print $2}'; }
agent=() ; front=()
for i in $(seq 1 "$ROUNDS"); do
  a=$(wrk -t2 -c64 -d"$DURATION" -s "$WORK/proxy.lua" "http://127.0.0.1:$AGENT_PORT" | rps)
  n=$(wrk -t2 -c64 -d"$DURATION" "http://127.0.0.1:$NGINX_PORT/k1" | rps)
  echo "round $i: agent $a req/s, nginx $n req/s"
  agent+=("$a"); front+=("$n")
done
am=$(printf '%s\n' "${agent[@]}" | median)
nm=$(printf '%s\n' "${front[@]}" | median)
echo "median: agent $am req/s, nginx $nm req/s, ratio agent/nginx $(ratio "$am" "$nm") (goal >= 0.7)"
