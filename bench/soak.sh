#!/usr/bin/env bash
# Soak: one whole agent (forwarding, credential lifecycle, reverse tunnel)
# under moderate mixed traffic for DURATION seconds while its certificate is
# renewed every RENEW_EVERY seconds; sampled every second; checked at the end
# (bench/soak_load.py has the traffic, the sampling and the checks):
#   - no failed operation beyond the peers' own (devcloud's logged faults);
#   - VmRSS flat after WARMUP: the median of the last minute within 5% of the
#     median of the first minute after the warm-up;
#   - descriptors back to the baseline (the least of the last FD_WINDOW idle
#     samples before the load) at the end of COOLDOWN idle seconds after it:
#     devcloud keeps idle connections 30 s, then the agent drops them from
#     its pool within 2 s;
#   - the local echo services hold no connection at the end, and the live
#     tasks (/metrics "routines") are back at their baseline;
#   - about DURATION / RENEW_EVERY renewals, no registration, certErrorCount 0.
# Every renewal restarts the tunnel client (it stores the RDC address): the
# cloud users failing within RESTART_WINDOW (5) s of a session's end are
# counted apart, and fail the run only with STRICT_TUNNEL=1.
# Exit status 1 when a check fails. Results (samples, failures, summary,
# logs, the agent's descriptors before and after, table.md and the plot
# soak.svg) stay in OUT (default build/soak).
#
#   bench/soak.sh                       # 5 minutes
#   DURATION=60 WARMUP=20 bench/soak.sh # a quick try
#   RATE=40 CONNECTS=3 SSE_STREAMS=3 TUNNEL_USERS=3 RENEW_EVERY=20 ...
#   RATE=0 CONNECTS=0 SSE_STREAMS=0 TUNNEL_USERS=0 RENEW_EVERY=3 ...  # renewals alone
#   AGENT=/path/to/tolvane bench/soak.sh
#
# Needs root: everything runs in a private network namespace (so that the
# fixed local service port 1337 of the tunnel and every other port are the
# run's own) and a private mount namespace (a hosts file in which devcloud's
# names resolve to loopback).
set -euo pipefail
if [ -z "${SOAK_IN_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for private network and mount namespaces" >&2; exit 1; }
  exec unshare -mn env SOAK_IN_NS=1 "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/lib.sh"
need node python3 openssl curl
DURATION=${DURATION:-300}
WARMUP=${WARMUP:-60}
BASELINE=${BASELINE:-40}
COOLDOWN=${COOLDOWN:-45}
FD_WINDOW=${FD_WINDOW:-10}
RENEW_EVERY=${RENEW_EVERY:-20}
RATE=${RATE:-40}
FORWARD_CONNS=${FORWARD_CONNS:-4}
CONNECTS=${CONNECTS:-3}
SSE_STREAMS=${SSE_STREAMS:-3}
TUNNEL_USERS=${TUNNEL_USERS:-3}
OUT=${OUT:-$ROOT/build/soak}
[ -x "$AGENT" ] || { echo "build the agent first ($AGENT missing: scripts/build tolvane)" >&2; exit 1; }
[ -d "$ROOT/devcloud/node_modules/yamux-js" ] || (cd "$ROOT/devcloud" && npm ci --silent)
mkdir -p "$OUT"
rm -f "$OUT"/*.jsonl "$OUT"/*.log "$OUT/summary.json"
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy NO_PROXY no_proxy DEPLOYED_ENVIRONMENT VOUCH_TOKEN

printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 gdc.dev.local mtls-api.gdc.dev.local rdc.dev.local mtls-api.rdc.dev.local\n' \
  > "$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
echo "== $(date -u '+%F %T') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), agent $AGENT"

node "$ROOT/devcloud/server.js" --state "$WORK/cloud" > "$WORK/devcloud.log" 2>&1 &
CLOUD=$!
PIDS+=($CLOUD)
for _ in $(seq 300); do [ -s "$WORK/cloud/ports.json" ] && break; sleep 0.1; done
port_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/cloud/ports.json" "$1"; }
VOUCH=$(port_of vouch)
CONTROL=$(port_of control)
USERS=$(port_of tunnelUser)
# Certificates valid twice the renewal period: the agent renews at half-life.
curl -sf -o /dev/null -d "{\"certValiditySeconds\":$((2 * RENEW_EVERY))}" "http://127.0.0.1:$CONTROL/control"

TOKEN="$(printf 'https://127.0.0.1:%s' "$VOUCH" | base64 -w0):dev-7:devcloud-registration-key:1"
cat > "$WORK/tolvane.yaml" <<YAML
vouch:
  token: "$TOKEN"
  current-certificate-path: "$WORK/bundle.pem"
  new-certificate-path: "$WORK/bundle.pem"
  http-timeout: 5
  retry-ms: 100
  retry-max: 1
reverse-tunnel:
  name: soak
  services: [zephel-agents]
YAML
AGENT_PORT=$(free_port)
HEALTH=$(free_port)
SSL_CERT_FILE=$WORK/cloud/ca.pem CREDENTIAL_ROTATION_INTERVAL=1s ON_ERROR_ROTATION_INTERVAL=2s TUNNEL_RETRY_INTERVAL=1s \
  "$AGENT" -addr "127.0.0.1:$AGENT_PORT" -health-port "$HEALTH" -config-path "$WORK/tolvane.yaml" \
  -logfile "$WORK/agent.log" -loglevel info > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!
PIDS+=($AGENT_PID)
wait_port "$AGENT_PORT"

# Registered, and every tunnel proxy running (the tunnel looks for the first
# certificate every 10 s).
running() {
  curl -sf --max-time 2 "http://127.0.0.1:$HEALTH/info" | python3 -c '
import json, sys
ps = json.load(sys.stdin).get("proxyStatus") or []
sys.exit(0 if len(ps) == 4 and all(p.get("status") == "running" for p in ps) else 1)' 2>/dev/null
}
for _ in $(seq 600); do running && break; sleep 0.1; done
running || { echo "the tunnel proxies are not running:" >&2; curl -s "http://127.0.0.1:$HEALTH/info" >&2; cat "$WORK/agent.out" >&2; exit 1; }

cat > "$WORK/soak.json" <<JSON
{"agent_pid": $AGENT_PID, "devcloud_pid": $CLOUD, "proxy_port": $AGENT_PORT, "health_port": $HEALTH,
 "tunnel_user_port": $USERS, "echo_port": 1337, "echo_proxy": "dns.dev-7.C-1", "status_proxy": "status.dev-7.C-1",
 "duration": $DURATION, "warmup": $WARMUP, "baseline": $BASELINE, "cooldown": $COOLDOWN, "fd_window": $FD_WINDOW,
 "renew_every": $RENEW_EVERY, "rate": $RATE, "forward_conns": $FORWARD_CONNS, "connects": $CONNECTS,
 "connect_pause": 0.2, "sse_streams": $SSE_STREAMS, "sse_events": 100, "sse_interval_ms": 50,
 "tunnel_users": $TUNNEL_USERS, "tunnel_pause": 0.2, "restart_window": ${RESTART_WINDOW:-5},
 "strict_tunnel": ${STRICT_TUNNEL:-0},
 "devcloud_state": "$WORK/cloud", "devcloud_log": "$WORK/devcloud.log", "out": "$OUT"}
JSON
status=0
python3 "$BENCH_DIR/soak_load.py" "$WORK/soak.json" || status=$?

renewed=$(grep -c 'credentials refreshing succeeded with result, Renewed' "$WORK/agent.log" || true)
echo "agent log: $renewed renewals logged in all; $(grep -c '"level":"error"' "$WORK/agent.log" || true) error entries"
grep '"level":"error"' "$WORK/agent.log" | head -5 || true
echo "== $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$WORK/agent.log" "$WORK/agent.out" "$WORK/devcloud.log" "$OUT/"
cp "$WORK/cloud/tunnel.jsonl" "$WORK/cloud/issued.jsonl" "$OUT/" 2>/dev/null || true
python3 "$BENCH_DIR/soak_plot.py" "$OUT" || status=1
exit $status
