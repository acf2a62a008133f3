# Shared set-up for the benchmarks: certificates, an HTTPS upstream (nginx)
# that requires a client certificate, and the agent under test.
# Everything listens on loopback; everything started is stopped on exit.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
AGENT=${AGENT:-$ROOT/build/tolvane}
WORK=$(mktemp -d /tmp/tolvane-bench.XXXXXX)
# nginx workers run as an unprivileged user when started by root and must
# read the upstream's files.
chmod 755 "$WORK"
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

need() {
  local missing=()
  for c in "$@"; do command -v "$c" >/dev/null || missing+=("$c"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A CA, a server certificate for 127.0.0.1/localhost and a client
# certificate; the agent's bundle is the client key followed by its chain.
make_certs() {
  local d=$WORK/certs
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1') -out "$d/server.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/O=C-1/CN=bench" \
    -keyout "$d/client.key" -out "$d/client.csr" 2>/dev/null
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=URI:spiffe://bench/devices/dev-1') -out "$d/client.pem" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$d/client.key" -out "$d/client.pk8"
  { cat "$d/client.key"; echo; cat "$d/client.pem"; } > "$d/bundle.pem"
  CERTS=$d
}

# Starts nginx with NAME's own pid and log files, WORKERS worker processes
# and the given server block; prints nothing, waits until PORT listens.
start_nginx() {
  local name=$1 workers=$2 port=$3 server=$4
  cat > "$WORK/$name.conf" <<NGX
worker_processes $workers;
daemon off;
pid $WORK/$name.pid;
error_log $WORK/$name-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  $server
}
NGX
  nginx -c "$WORK/$name.conf" -p "$WORK" &
  PIDS+=($!)
  wait_port "$port"
}

# nginx as the HTTPS upstream requiring a client certificate; /k1 answers
# 1 KiB. Sets UPSTREAM_PORT.
start_upstream() {
  UPSTREAM_PORT=$(free_port)
  mkdir -p "$WORK/upstream"
  head -c 1024 /dev/zero | tr '\0' 'x' > "$WORK/upstream/k1"
  start_nginx upstream 1 "$UPSTREAM_PORT" "server {
    listen 127.0.0.1:$UPSTREAM_PORT ssl;
    ssl_certificate $CERTS/server.pem;
    ssl_certificate_key $CERTS/server.key;
    ssl_client_certificate $CERTS/ca.pem;
    ssl_verify_client on;
    root $WORK/upstream;
    location / { default_type text/plain; }
  }"
}

# The agent in authenticated mode with the token pointing at the upstream.
# Sets AGENT_PORT and AGENT_PID.
start_agent() {
  AGENT_PORT=$(free_port)
  local health
  health=$(free_port)
  local url
  url=$(printf 'https://127.0.0.1:%s' "$UPSTREAM_PORT" | base64 -w0)
  cat > "$WORK/tolvane.yaml" <<YAML
vouch:
  token: "$url:bench-id:bench-key"
  current-certificate-path: $CERTS/bundle.pem
YAML
  SSL_CERT_FILE=$CERTS/ca.pem "$AGENT" -config-path "$WORK/tolvane.yaml" -addr "127.0.0.1:$AGENT_PORT" \
    -health-port "$health" -loglevel error "$@" > "$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  wait_port "$AGENT_PORT"
}

# Waits until something listens on the port without connecting to it (a
# probe connection would count as a client to servers like iperf3).
wait_listen() {
  for _ in $(seq 1 200); do
    ss -ltnH "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
# CPU ticks (utime + stime) of a process and its children, from /proc.
tree_ticks() {
  local total=0 p f
  for p in "$1" $(pgrep -P "$1" || true); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # Fields after the command name, which may hold blanks: utime is the 12th, stime the 13th.
    f=${f##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$f")))
  done
  echo "$total"
}
# Microseconds of CPU per request from a tick difference and a request count.
us_per_req() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n == 0) print "n/a"; else printf "%.1f", t * 1e6 / hz / n }'; }

# The tunnel's side of a benchmark: a local echo service (ECHO_PID,
# ECHO_PORT), devcloud (CLOUD; its ports TUNNEL, USERS, CONTROL) and
# tunnel_bench's tunnel client exposing the echo service as PROXY (TUNNEL_CLIENT), on
# LOOPS event loops (default 1); returns once devcloud's tunnel server knows
# the proxy. BIN is tunnel_bench; DEVCLOUD may name another devcloud folder.
start_tunnel_client() {
  "$BIN" echo > "$WORK/echo.port" &
  ECHO_PID=$!
  PIDS+=($ECHO_PID)
  for _ in $(seq 100); do [ -s "$WORK/echo.port" ] && break; sleep 0.05; done
  ECHO_PORT=$(cat "$WORK/echo.port")
  node "${DEVCLOUD:-$ROOT/devcloud}/server.js" --state "$WORK/cloud" > "$WORK/devcloud.log" 2>&1 &
  CLOUD=$!
  PIDS+=($CLOUD)
  for _ in $(seq 100); do [ -f "$WORK/cloud/ports.json" ] && break; sleep 0.1; done
  local port_of='import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])'
  TUNNEL=$(python3 -c "$port_of" "$WORK/cloud/ports.json" tunnel)
  USERS=$(python3 -c "$port_of" "$WORK/cloud/ports.json" tunnelUser)
  CONTROL=$(python3 -c "$port_of" "$WORK/cloud/ports.json" control)
  PROXY=echo.bench.C-1
  BENCH_CERT=$WORK/cloud/agent-bundle.pem BENCH_CA=$WORK/cloud/ca.pem TUNNEL_BENCH_LOOPS=${LOOPS:-1} \
    "$BIN" agent "$TUNNEL" "$PROXY" "$ECHO_PORT" > "$WORK/agent.log" 2>&1 &
  TUNNEL_CLIENT=$!
  PIDS+=($TUNNEL_CLIENT)
  for _ in $(seq 200); do
    curl -s "http://127.0.0.1:$CONTROL/tunnel" | grep -q "\"$PROXY\"" && return 0
    sleep 0.1
  done
  echo "the proxy never registered" >&2
  cat "$WORK/agent.log" >&2
  exit 1
}
