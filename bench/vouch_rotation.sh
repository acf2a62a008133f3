#!/usr/bin/env bash
# The credential lifecycle of the real agent against devcloud:
#  1. time from start (no bundle) to the first forwarded request that carries
#     the freshly registered certificate, over RUNS starts;
#  2. CPU (utime + stime) and memory of the agent, and devcloud's CPU, over
#     N rotations (certificates valid 1 s, a check every 100 ms), with RSS
#     after the first 10 and after all N rotations to show any growth.
#   bench/vouch_rotation.sh [RUNS] [N]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-5}
N=${2:-100}
AGENT=${AGENT:-$ROOT/build/tolvane}
WORK=$(mktemp -d /tmp/tolvane-rotation-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
TICK=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

node "$ROOT/devcloud/server.js" --state "$WORK/cloud" >"$WORK/devcloud.log" 2>&1 &
CLOUD=$!
PIDS+=("$CLOUD")
for _ in $(seq 100); do [ -f "$WORK/cloud/ports.json" ] && break; sleep 0.1; done
port_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/cloud/ports.json" "$1"; }
VOUCH=$(port_of vouch)
CONTROL=$(port_of control)
TOKEN="$(printf 'https://127.0.0.1:%s' "$VOUCH" | base64 -w0):dev-7:devcloud-registration-key:1"
export SSL_CERT_FILE=$WORK/cloud/ca.pem
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy

start_agent() {  # $1: run name; prints the pid
  local d=$WORK/$1
  mkdir -p "$d"
  cat >"$d/tolvane.yaml" <<YAML
vouch:
  token: "$TOKEN"
  current-certificate-path: "$d/bundle.pem"
  new-certificate-path: "$d/bundle.pem"
  http-timeout: 5
  retry-ms: 100
  retry-max: 1
YAML
  PORT=$(free_port)
  local health
  health=$(free_port)
  "$AGENT" -addr "127.0.0.1:$PORT" -health-port "$health" -config-path "$d/tolvane.yaml" -loglevel info \
    >"$d/agent.log" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
}

echo "== start to first forwarded request with a fresh certificate ($RUNS runs)"
for i in $(seq "$RUNS"); do
  start_agent "start$i"
  t0=$(date +%s.%N)
  until curl -sf -o /dev/null --max-time 5 -x "http://127.0.0.1:$PORT" http://tolvane-gdc/health 2>/dev/null; do sleep 0.02; done
  t1=$(date +%s.%N)
  python3 -c "print('run $i: %.0f ms' % (($t1 - $t0) * 1000))"
  kill "$AGENT_PID"
done

echo "== $N rotations (certificates valid 1 s, checks every 100 ms)"
curl -sf -o /dev/null -d '{"certValiditySeconds":1}' "http://127.0.0.1:$CONTROL/control"
CREDENTIAL_ROTATION_INTERVAL=100ms ON_ERROR_ROTATION_INTERVAL=100ms start_agent rot
issued() { wc -l <"$WORK/cloud/issued.jsonl"; }
base=$(issued)
until [ $(($(issued) - base)) -ge 10 ]; do sleep 0.1; done
A10=$(cpu_of "$AGENT_PID"); C10=$(cpu_of "$CLOUD"); R10=$(rss_of "$AGENT_PID")
until [ $(($(issued) - base)) -ge "$N" ]; do sleep 0.1; done
A1=$(cpu_of "$AGENT_PID"); C1=$(cpu_of "$CLOUD"); R1=$(rss_of "$AGENT_PID")
done_n=$(($(issued) - base - 10))
python3 - <<PY
tick = $TICK
n = $done_n
print("rotations measured: %d (after the first 10)" % n)
print("agent    cpu_ms_per_rotation=%.2f" % (($A1 - $A10) / tick / n * 1000))
print("devcloud cpu_ms_per_rotation=%.2f" % (($C1 - $C10) / tick / n * 1000))
print("agent rss_kib after 10: $R10, after all: $R1 (growth %d KiB)" % ($R1 - $R10))
PY
