#!/usr/bin/env bash
# Forwarded small requests: wrk with 64 keep-alive connections sends proxy
# requests for a 1 KiB answer from an HTTPS upstream that requires a client
# certificate, through the agent and through nginx doing the same job
# (proxy_pass https with proxy_ssl_certificate and upstream keep-alive).
# Rounds alternate between the two; the figures are the ratios of medians:
# requests per second, and CPU per forwarded request (utime + stime of the
# agent, and of the nginx front's master and workers, over each wrk run,
# divided by the requests wrk completed). The upstream serves both arms and
# is not counted.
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
NGINX_PID=${PIDS[-1]}

# wrk sends the request line with the absolute URL, as a proxy client does.
cat > "$WORK/proxy.lua" <<'LUA'
wrk.path = "http://tolvane-vouch/k1"
LUA
rps() { awk '/Requests\/sec/ {print $2}'; }
requests() { awk '/requests in/ {print $1}'; }
# One wrk run against a front; prints "req/s cpu-us-per-request".
measure() {
  local pid=$1 before after out
  shift
  before=$(tree_ticks "$pid")
  out=$(wrk "$@")
  after=$(tree_ticks "$pid")
  echo "$(rps <<<"$out") $(us_per_req $((after - before)) "$(requests <<<"$out")")"
}
agent=() ; front=() ; agentCpu=() ; frontCpu=()
for i in $(seq 1 "$ROUNDS"); do
  read -r a ac < <(measure "$AGENT_PID" -t2 -c64 -d"$DURATION" -s "$WORK/proxy.lua" "http://127.0.0.1:$AGENT_PORT")
  read -r n nc < <(measure "$NGINX_PID" -t2 -c64 -d"$DURATION" "http://127.0.0.1:$NGINX_PORT/k1")
  echo "round $i: agent $a req/s ${ac} us CPU/req, nginx $n req/s ${nc} us CPU/req"
  agent+=("$a"); front+=("$n"); agentCpu+=("$ac"); frontCpu+=("$nc")
done
am=$(printf '%s\n' "${agent[@]}" | median)
nm=$(printf '%s\n' "${front[@]}" | median)
acm=$(printf '%s\n' "${agentCpu[@]}" | median)
ncm=$(printf '%s\n' "${frontCpu[@]}" | median)
echo "median: agent $am req/s, nginx $nm req/s, ratio agent/nginx $(ratio "$am" "$nm") (goal >= 1.0)"
echo "median CPU per request: agent $acm us, nginx $ncm us, ratio agent/nginx $(ratio "$acm" "$ncm") (goal <= 1.0)"
