#!/usr/bin/env bash
# User-space instructions per forwarded request of one agent binary, counted
# by callgrind after a warm-up (AGENT=path OUT=callgrind-file). The count
# does not depend on the machine's load, unlike times.
source "$(dirname "$0")/lib.sh"
need valgrind wrk nginx
OUT=${OUT:-$WORK/callgrind.out}
make_certs
start_upstream
AGENT_PORT=$(free_port)
url=$(printf 'https://127.0.0.1:%s' "$UPSTREAM_PORT" | base64 -w0)
cat > "$WORK/tolvane.yaml" <<YAML
vouch:
  token: "$url:bench-id:bench-key"
  current-certificate-path: $CERTS/bundle.pem
YAML
SSL_CERT_FILE=$CERTS/ca.pem valgrind --tool=callgrind --callgrind-out-file="$OUT" --dump-instr=no \
  "$AGENT" -config-path "$WORK/tolvane.yaml" -addr "127.0.0.1:$AGENT_PORT" -health-port "$(free_port)" \
  -loglevel error > "$WORK/agent.log" 2>&1 &
VG=$!
PIDS+=($VG)
for _ in $(seq 1 600); do (exec 3<>/dev/tcp/127.0.0.1/"$AGENT_PORT") 2>/dev/null && break; sleep 0.1; done
cat > "$WORK/proxy.lua" <<'LUA'
wrk.path = "http://tolvane-vouch/k1"
LUA
curl -sS --max-time 300 -o /dev/null -w 'first request %{http_code} in %{time_total}s\n' -x "http://127.0.0.1:$AGENT_PORT" http://tolvane-vouch/k1 >&2
wrk -t1 -c8 -d5s --timeout 60s -s "$WORK/proxy.lua" "http://127.0.0.1:$AGENT_PORT" | grep "requests in" >&2   # warm-up: pools filled
callgrind_control -z "$VG" > /dev/null
out=$(wrk -t1 -c8 -d"${DURATION:-10s}" --timeout 60s -s "$WORK/proxy.lua" "http://127.0.0.1:$AGENT_PORT")
callgrind_control -d "$VG" > /dev/null
echo "$out" >&2
n=$(awk '/requests in/ {print $1}' <<<"$out")
sleep 1
f=$(ls -t "$OUT"* | head -1)
total=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",","",$1); print $1}')
echo "requests $n, instructions $total, per request $((total / n))"
