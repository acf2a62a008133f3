#!/usr/bin/env bash
# The reverse tunnel's transport and relay, each figure beside its peer's in
# one run, with utime + stime from /proc of every process involved.
#
#  1. One stream's bulk transfer over TLS + WebSocket + yamux against one
#     plain TLS connection, both between our client code (tunnel_bench) and a
#     Node peer on the third-party code devcloud's tunnel server uses
#     (bench/tunnel_peer.js), alternating rounds, up, down and echoed.
#  2. 1,000 idle streams on one session: resident size per stream.
#  3. The tunnel client (tunnel_bench agent) against devcloud's tunnel server
#     with a local echo service: work-connection set-up latency against
#     connecting to the echo service directly, 1,000 relayed connections at
#     once (resident size per connection), one relayed connection's echo
#     throughput, and BULK bytes echoed with a checksum while OTHERS users
#     connect (exit status 1 on a mismatch).
#
#   bench/tunnel.sh                 # everything
#   ROUNDS=3 BYTES=$((512<<20)) BULK=$((1<<30)) OTHERS=200 STREAMS=1000 CONNS=1000 bench/tunnel.sh
#   PARTS="transport streams relay bulk" bench/tunnel.sh
#   PACE_MIBS=59 [PACE_TICK_MS=100] DIRS=down PARTS=transport bench/tunnel.sh
#   OLD_BUILD=../other/build PARTS=transport bench/tunnel.sh
#   PIN=0,1 PARTS=transport bench/tunnel.sh
#
# PACE_MIBS=N adds a third arm to the down direction: plain TLS with the peer
# sending at no more than N MiB/s ("tlspace"), to compare the tunnel arm with
# a plain TLS connection as slow as it. DIRS picks the directions (default
# "up down echo").
#
# OLD_BUILD=DIR adds the arms "tls_old" and "mux_old": the same transfers by
# the tunnel_bench of another build (an A/B of two versions in one run,
# against the same peer process, the rounds interleaved).
#
# PIN=C,P runs our client on CPU C and the peer (all its threads) on CPU P in
# the transport part, so that neither process's CPU time includes sharing a
# core with the other; on two cores this steadies the per-GiB figures.
source "$(dirname "$0")/lib.sh"
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${ROUNDS:-3}
BYTES=${BYTES:-$((512 << 20))}
BULK=${BULK:-$((1 << 30))}
OTHERS=${OTHERS:-200}
STREAMS=${STREAMS:-1000}
CONNS=${CONNS:-1000}
LATENCY_N=${LATENCY_N:-200}
PARTS=${PARTS:-transport streams relay bulk}
DIRS=${DIRS:-up down echo}
PACE_MIBS=${PACE_MIBS:-}
BIN=$BUILD/bench/tunnel_bench
OLD_BUILD=${OLD_BUILD:-}
OLD_BIN=${OLD_BUILD:+$OLD_BUILD/bench/tunnel_bench}
PIN=${PIN:-}
CLIENT_CPU=${PIN%%,*}
PEER_CPU=${PIN#*,}
has() { [[ " $PARTS " == *" $1 "* ]]; }

nice -n 5 ninja -C "$BUILD" tunnel_bench >/dev/null
[ -z "$OLD_BUILD" ] || nice -n 5 ninja -C "$OLD_BUILD" tunnel_bench >/dev/null
[ -d "$ROOT/devcloud/node_modules/yamux-js" ] || (cd "$ROOT/devcloud" && npm ci --silent)
ulimit -n 65536 2>/dev/null || ulimit -n 8192 || true

echo "== $(date -u '+%F %T') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

if has transport || has streams; then
  make_certs
  node "$ROOT/bench/tunnel_peer.js" "$CERTS/server.pem" "$CERTS/server.key" "$CERTS/ca.pem" \
    > "$WORK/peer.json" 2> "$WORK/peer.log" &
  PEER=$!
  PIDS+=($PEER)
  for _ in $(seq 100); do [ -s "$WORK/peer.json" ] && break; sleep 0.1; done
  TLS_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["tls"])' "$WORK/peer.json")
  MUX_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mux"])' "$WORK/peer.json")
  PACED_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("paced", ""))' "$WORK/peer.json")
  export BENCH_CERT=$CERTS/bundle.pem BENCH_CA=$CERTS/ca.pem PEER_PID=$PEER
  [ -z "$PIN" ] || taskset -a -pc "$PEER_CPU" "$PEER" >/dev/null
fi

if has transport; then
  echo "== one stream (mux = TLS + WebSocket + yamux) against plain TLS, $BYTES bytes, $ROUNDS rounds${PIN:+, client on CPU $CLIENT_CPU, peer on CPU $PEER_CPU}${PACE_MIBS:+, tlspace = plain TLS paced to $PACE_MIBS MiB/s (down)}"
  : > "$WORK/transport.txt"
  for r in $(seq "$ROUNDS"); do
    for dir in $DIRS; do
      arms="tls mux"
      [ -n "$PACE_MIBS" ] && [ "$dir" = down ] && arms="tls mux tlspace"
      # (The old build first in odd rounds, second in even ones.)
      if [ -n "$OLD_BUILD" ]; then
        if [ $((r % 2)) = 1 ]; then arms="tls_old mux_old $arms"; else arms="$arms tls_old mux_old"; fi
      fi
      for arm in $arms; do
        pin=()
        [ -z "$PIN" ] || pin=(taskset -c "$CLIENT_CPU")
        case $arm in
          tls) "${pin[@]}" "$BIN" tls "$TLS_PORT" "$dir" "$BYTES" ;;
          mux) "${pin[@]}" "$BIN" mux "$MUX_PORT" "$dir" "$BYTES" ;;
          tlspace) "${pin[@]}" "$BIN" tls "$PACED_PORT" "$dir" "$BYTES" | sed 's/^arm=tls /arm=tlspace /' ;;
          tls_old) "${pin[@]}" "$OLD_BIN" tls "$TLS_PORT" "$dir" "$BYTES" | sed 's/^arm=tls /arm=tls_old /' ;;
          mux_old) "${pin[@]}" "$OLD_BIN" mux "$MUX_PORT" "$dir" "$BYTES" | sed 's/^arm=mux /arm=mux_old /' ;;
        esac | tee -a "$WORK/transport.txt"
      done
    done
  done
  python3 - "$WORK/transport.txt" <<'PY'
import statistics, sys
rows = [dict(kv.split("=", 1) for kv in line.split()) for line in open(sys.argv[1]) if line.startswith("arm=")]
def med(arm, d, key):
    return statistics.median(float(r[key]) for r in rows if r["arm"] == arm and r["dir"] == d)
for d in ("up", "down", "echo"):
    if not any(r["dir"] == d for r in rows):
        continue
    t = {a: med(a, d, "MiBps") for a in ("tls", "mux")}
    ca = {a: med(a, d, "agent_cpu_s_per_GiB") for a in ("tls", "mux")}
    cp = {a: med(a, d, "peer_cpu_s_per_GiB") for a in ("tls", "mux")}
    print(f"summary dir={d} MiBps tls={t['tls']:.1f} mux={t['mux']:.1f} ratio={t['mux'] / t['tls']:.2f} | "
          f"client cpu s/GiB tls={ca['tls']:.3f} mux={ca['mux']:.3f} ratio={ca['mux'] / ca['tls']:.2f} | "
          f"peer cpu s/GiB tls={cp['tls']:.3f} mux={cp['mux']:.3f} ratio={cp['mux'] / cp['tls']:.2f}")
    if any(r["arm"] == "mux_old" and r["dir"] == d for r in rows):
        to, mo = (med(a, d, "agent_cpu_s_per_GiB") for a in ("tls_old", "mux_old"))
        po, mbo = med("mux_old", d, "peer_cpu_s_per_GiB"), med("mux_old", d, "MiBps")
        print(f"summary dir={d} old build: MiBps mux={mbo:.1f} | client cpu s/GiB tls={to:.3f} mux={mo:.3f} "
              f"ratio={mo / to:.2f} | peer cpu s/GiB mux={po:.3f} | new/old client mux={ca['mux'] / mo:.2f}")
    if any(r["arm"] == "tlspace" and r["dir"] == d for r in rows):
        tp, cap, cpp = (med("tlspace", d, k) for k in ("MiBps", "agent_cpu_s_per_GiB", "peer_cpu_s_per_GiB"))
        print(f"summary dir={d} paced MiBps tlspace={tp:.1f} | client cpu s/GiB tlspace={cap:.3f} "
              f"mux/tlspace={ca['mux'] / cap:.2f} tlspace/tls={cap / ca['tls']:.2f} | "
              f"peer cpu s/GiB tlspace={cpp:.3f} mux/tlspace={cp['mux'] / cpp:.2f}")
PY
fi

if has streams; then
  echo "== $STREAMS idle streams on one session"
  "$BIN" streams "$MUX_PORT" "$STREAMS"
fi

if has relay || has bulk; then
  start_tunnel_client
  WHO="agent=$TUNNEL_CLIENT,devcloud=$CLOUD,echo=$ECHO_PID"
  U="python3 $ROOT/bench/tunnel_users.py"
fi

if has relay; then
  echo "== work connections through devcloud's tunnel server (agent = the tunnel client)"
  $U latency "$USERS" "$ECHO_PORT" "$PROXY" "$LATENCY_N" "$WHO"
  $U hold "$USERS" "$PROXY" "$CONNS" "$WHO"
  echo "== one relayed connection echoing $BYTES bytes, alone (compare with the mux echo arm above)"
  $U bulk "$USERS" "$PROXY" "$BYTES" 0 "$WHO"
fi

if has bulk; then
  echo "== $BULK bytes echoed with a checksum while $OTHERS other users connect"
  status=0
  $U bulk "$USERS" "$PROXY" "$BULK" "$OTHERS" "$WHO" || status=$?
  echo "devcloud's tunnel counters: $(curl -s "http://127.0.0.1:$CONTROL/tunnel" | python3 -c 'import json,sys; print(json.load(sys.stdin)["counters"])')"
  grep -c . "$WORK/cloud/tunnel.jsonl" >/dev/null 2>&1 && python3 - "$WORK/cloud/tunnel.jsonl" <<'PY'
import collections, json, sys
c = collections.Counter(json.loads(l).get("event") for l in open(sys.argv[1]))
print("devcloud's tunnel events:", dict(c))
PY
  if [ -s "$WORK/agent.log" ]; then
    echo "agent log (last 5 of $(wc -l < "$WORK/agent.log") lines):"
    tail -5 "$WORK/agent.log"
  fi
  exit $status
fi
