#!/usr/bin/env bash
# What relaying a cloud user's bytes costs the agent, beside what nginx's
# stream module costs relaying the same bytes between TLS 1.3 and plain TCP,
# both measured in one run, rounds alternating:
#
#   agent arm: user --TCP--> devcloud's tunnel server --TLS+WebSocket+yamux-->
#              tunnel client (tunnel_bench agent, on the agent's event loops)
#              --TCP--> echo service, and back
#   nginx arm: client --TLS 1.3--> nginx (stream module, one worker)
#              --TCP--> the same echo service, and back
#
# Reported per arm: MiB/s echoed, and the relay's CPU (utime + stime) per GiB
# echoed: the tunnel client's in the agent arm, nginx's worker's in the nginx
# arm. nginx uses the cipher the tunnel's TLS connection negotiated. The
# agent arm runs as fast as devcloud's tunnel server (Node, yamux-js) goes,
# far below nginx's pace; since a relay's CPU per byte grows as its input
# comes in smaller pieces, the nginx arm runs twice a round: as fast as it
# goes, and with its client paced to the agent arm's rate of that round
# ("nginxpaced").
#
#   bench/relay.sh                      # 3 rounds of 1 GiB
#   ROUNDS=5 BYTES=$((512<<20)) bench/relay.sh
#   PERF=1 bench/relay.sh               # also perf stat of the agent in one round
#   PERF=record bench/relay.sh          # and a perf profile of it (WORK kept: KEEP=1)
source "$(dirname "$0")/lib.sh"
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${ROUNDS:-3}
BYTES=${BYTES:-$((1 << 30))}
BIN=$BUILD/bench/tunnel_bench
PERF=${PERF:-}

nice -n 5 ninja -C "$BUILD" tunnel_bench >/dev/null
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || {
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libnginx-mod-stream >/dev/null; }
[ -d "$ROOT/devcloud/node_modules/yamux-js" ] || (cd "$ROOT/devcloud" && npm ci --silent)
need nginx python3 curl openssl

echo "== $(date -u '+%F %T') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
make_certs

# The echo service both arms relay to, and the tunnel arm: devcloud's tunnel
# server and the tunnel client on two loops.
LOOPS=${LOOPS:-2} start_tunnel_client
# The cipher the tunnel's TLS connection uses, as the client's defaults get it.
CIPHER=$( (openssl s_client -connect "127.0.0.1:$TUNNEL" -tls1_3 -servername localhost \
  -CAfile "$WORK/cloud/ca.pem" < /dev/null 2>/dev/null || true) | sed -n 's/.*Cipher is \(TLS_[A-Z0-9_]*\).*/\1/p' | head -1)
CIPHER=${CIPHER:-TLS_AES_256_GCM_SHA384}

# The nginx arm.
NGINX_PORT=$(free_port)
cat > "$WORK/stream.conf" <<NGX
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1;
daemon off;
pid $WORK/stream.pid;
error_log $WORK/stream-error.log;
events { worker_connections 1024; }
stream {
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $CERTS/server.pem;
    ssl_certificate_key $CERTS/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $CIPHER;
    proxy_pass 127.0.0.1:$ECHO_PORT;
  }
}
NGX
nginx -c "$WORK/stream.conf" -p "$WORK" &
PIDS+=($!)
wait_port "$NGINX_PORT"
sleep 0.3
NGINX_WORKER=$(pgrep -P "$(cat "$WORK/stream.pid")" | head -1)

echo "== $BYTES bytes echoed per arm, $ROUNDS rounds; cipher $CIPHER"
: > "$WORK/rounds.txt"
for r in $(seq "$ROUNDS"); do
  # The agent arm.
  line=$(python3 "$ROOT/bench/tunnel_users.py" bulk "$USERS" "$PROXY" "$BYTES" 0 "agent=$TUNNEL_CLIENT,devcloud=$CLOUD,echo=$ECHO_PID")
  echo "round $r agent: ${line%%$'\n'*}" | tee -a "$WORK/rounds.txt"
  # The nginx arm (the client reads the echoed operation head too), as fast
  # as it goes and paced to the agent arm's rate in this round.
  line=$(BENCH_CERT=$CERTS/bundle.pem BENCH_CA=$CERTS/ca.pem PEER_PID=$NGINX_WORKER \
    "$BIN" tls "$NGINX_PORT" echo "$BYTES")
  echo "round $r nginx: $line" | tee -a "$WORK/rounds.txt"
  rate=$(tail -2 "$WORK/rounds.txt" | head -1 | sed -n 's/.* MiBps=\([0-9.]*\).*/\1/p')
  line=$(BENCH_CERT=$CERTS/bundle.pem BENCH_CA=$CERTS/ca.pem PEER_PID=$NGINX_WORKER BENCH_PACE_MIBS=$rate \
    "$BIN" tls "$NGINX_PORT" echo "$BYTES")
  echo "round $r nginxpaced: $line" | tee -a "$WORK/rounds.txt"
done

# perf stat (and with PERF=record a profile) of one more round of an arm.
perf_round() {  # perf_round NAME PID COMMAND...
  local name=$1 pid=$2 rec=""
  shift 2
  echo "== perf stat of the $name arm's relay, one more round"
  perf stat -e task-clock,context-switches,cpu-migrations,syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendto,syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_readv,syscalls:sys_enter_writev,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex \
    -p "$pid" -o "$WORK/perf-$name.txt" &
  local stat=$!
  if [ "$PERF" = record ]; then
    perf record -g -o "$WORK/perf-$name.data" -p "$pid" 2>/dev/null &
    rec=$!
  fi
  "$@" | sed -n 1p
  kill -INT "$stat" $rec; wait "$stat" $rec || true
  python3 - "$WORK/perf-$name.txt" "$BYTES" <<'PY'
import sys
mib = int(sys.argv[2]) / (1 << 20)
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) >= 2 and parts[0].replace(",", "").replace(".", "").isdigit():
        v = float(parts[0].replace(",", ""))
        print(f"  {parts[1]:45s} {v:14.0f}  per MiB {v / mib:10.2f}")
PY
  if [ -n "$rec" ]; then
    perf report -i "$WORK/perf-$name.data" --no-children --sort dso --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -8
    perf report -i "$WORK/perf-$name.data" --no-children --percent-limit 0.7 --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -30
    echo "  user space outside the crypto library:"
    perf report -i "$WORK/perf-$name.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null \
      | grep -E "^ +[0-9]" | grep -v -E "kernel|libcrypto" | head -25
  fi
}
if [ -n "$PERF" ] && command -v perf >/dev/null; then
  perf_round agent "$TUNNEL_CLIENT" python3 "$ROOT/bench/tunnel_users.py" bulk "$USERS" "$PROXY" "$BYTES" 0 "agent=$TUNNEL_CLIENT"
  perf_round nginx "$NGINX_WORKER" env BENCH_CERT="$CERTS/bundle.pem" BENCH_CA="$CERTS/ca.pem" PEER_PID="$NGINX_WORKER" \
    "$BIN" tls "$NGINX_PORT" echo "$BYTES"
fi

python3 - "$WORK/rounds.txt" <<'PY'
import re, statistics, sys
arms = {"agent": [], "nginx": [], "nginxpaced": []}
for line in open(sys.argv[1]):
    m = re.match(r"round \d+ (\w+): ", line)
    if not m:
        continue
    kv = dict(re.findall(r"(\w+)=([\d.]+)", line))
    cpu = kv["agent_cpu_s_per_GiB"] if m.group(1) == "agent" else kv["peer_cpu_s_per_GiB"]
    arms[m.group(1)].append((float(kv["MiBps"]), float(cpu)))
med = {a: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for a, v in arms.items() if v}
(am, ac), (nm, nc), (pm, pc) = med["agent"], med["nginx"], med["nginxpaced"]
print(f"summary MiBps agent={am:.1f} nginx={nm:.1f} nginx paced={pm:.1f} | relay cpu s/GiB agent={ac:.3f} "
      f"nginx={nc:.3f} nginx paced={pc:.3f} | ratio agent/nginx={ac / nc:.2f} agent/nginx paced={ac / pc:.2f} | "
      f"share of a core: agent {ac * am / 1024:.2f}, nginx {nc * nm / 1024:.2f}, nginx paced {pc * pm / 1024:.2f}")
PY
