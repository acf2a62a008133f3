#!/usr/bin/env bash
# CONNECT bulk throughput: iperf3 through a CONNECT tunnel of the agent,
# of tinyproxy and of squid, against a direct loopback connection. iperf3
# cannot speak to a proxy itself, so socat listens locally and opens a
# CONNECT tunnel per connection (for the direct arm it forwards plainly);
# every arm pays the same socat hop. Rounds alternate; ratios of medians.
#
# FRONT=shim runs iperf3 itself through each proxy instead (proxychains4
# opens the CONNECT tunnel inside iperf3's connect()), and the direct arm is
# iperf3 to iperf3 with nothing between. No socat then, but the proxy arms
# run three busy processes where the direct arm runs two: on a machine with
# few cores that mostly measures the competition for them.
source "$(dirname "$0")/lib.sh"
FRONT=${FRONT:-socat}
case $FRONT in
  socat) need iperf3 socat tinyproxy squid openssl python3 nginx ;;
  shim) need iperf3 proxychains4 tinyproxy squid openssl python3 nginx ;;
  *) echo "FRONT must be socat or shim" >&2; exit 2 ;;
esac
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
make_certs
start_upstream
start_agent

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
PIDS+=($!)
wait_listen "$IPERF_PORT"

TP_PORT=$(free_port)
cat > "$WORK/tinyproxy.conf" <<TP
Port $TP_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 1000
ConnectPort $IPERF_PORT
PidFile "$WORK/tinyproxy.pid"
LogLevel Critical
TP
tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$TP_PORT"

SQ_PORT=$(free_port)
mkdir -p "$WORK/squid"
cat > "$WORK/squid.conf" <<SQ
http_port 127.0.0.1:$SQ_PORT
acl SSL_ports port 1-65535
acl CONNECT method CONNECT
http_access allow all
cache deny all
cache_mem 8 MB
pid_filename $WORK/squid/squid.pid
access_log none
cache_log $WORK/squid/cache.log
coredump_dir $WORK/squid
cache_effective_user proxy
SQ
chown -R proxy "$WORK/squid" 2>/dev/null || true
squid -N -f "$WORK/squid.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_port "$SQ_PORT"

if [ "$FRONT" = socat ]; then
  # One socat front per arm. Not run in a command substitution: that would
  # be a subshell, and the cleanup would never learn socat's pid.
  front() {
    local -n out=$1
    out=$(free_port)
    socat TCP-LISTEN:"$out",bind=127.0.0.1,fork,reuseaddr "$2" >/dev/null 2>&1 &
    PIDS+=($!)
    wait_listen "$out"
  }
  front DIRECT "TCP:127.0.0.1:$IPERF_PORT"
  front VIA_AGENT "PROXY:127.0.0.1:127.0.0.1:$IPERF_PORT,proxyport=$AGENT_PORT"
  front VIA_TP "PROXY:127.0.0.1:127.0.0.1:$IPERF_PORT,proxyport=$TP_PORT"
  front VIA_SQ "PROXY:127.0.0.1:127.0.0.1:$IPERF_PORT,proxyport=$SQ_PORT"
  client() { iperf3 -c 127.0.0.1 -p "${!1}" -t "$SECONDS_PER_RUN" -J; }
else
  shim() {
    printf 'strict_chain\nquiet_mode\n[ProxyList]\nhttp 127.0.0.1 %s\n' "$2" > "$WORK/$1.proxychains"
  }
  shim VIA_AGENT "$AGENT_PORT"
  shim VIA_TP "$TP_PORT"
  shim VIA_SQ "$SQ_PORT"
  client() {
    local run=(iperf3 -c 127.0.0.1 -p "$IPERF_PORT" -t "$SECONDS_PER_RUN" -J)
    if [ "$1" = DIRECT ]; then "${run[@]}"; else proxychains4 -q -f "$WORK/$1.proxychains" "${run[@]}"; fi
  }
fi

gbps() {
  client "$1" 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)'
}
declare -A res
per_round=()
for i in $(seq 1 "$ROUNDS"); do
  for arm in DIRECT VIA_AGENT VIA_TP VIA_SQ; do
    v=$(gbps "$arm")
    res[$arm]+="$v "
    declare "last_$arm=$v"
    echo "round $i: $arm $v Gbit/s"
  done
  per_round+=("$(ratio "$last_VIA_AGENT" "$last_DIRECT")")
done
# The spread of the same-round ratios shows how much one run can be trusted.
echo "agent/direct by round: ${per_round[*]}"
med() { printf '%s\n' ${res[$1]} | median; }
d=$(med DIRECT); a=$(med VIA_AGENT); t=$(med VIA_TP); s=$(med VIA_SQ)
echo "median Gbit/s: direct $d, agent $a, tinyproxy $t, squid $s"
echo "ratios: agent/direct $(ratio "$a" "$d") (goal >= 0.9), agent/tinyproxy $(ratio "$a" "$t"), agent/squid $(ratio "$a" "$s") (goal > 1)"
