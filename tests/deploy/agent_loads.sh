#!/usr/bin/env bash
# Runs the agent in proxy-only mode on a configuration file until its
# /health answers 200, then stops it and prints the configuration as the
# agent read it (the JSON of its debug entry). Fails when the agent ends
# first or never gets healthy.
# Usage: agent_loads.sh AGENT-BINARY CONFIG-FILE   (VOUCH_TOKEN is set here)
set -euo pipefail
agent=${1:?usage: agent_loads.sh AGENT-BINARY CONFIG-FILE}
config=${2:?usage: agent_loads.sh AGENT-BINARY CONFIG-FILE}
tmp=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
proxy_port=$(free_port)
health_port=$(free_port)
VOUCH_TOKEN="$(printf https://mtls-api.example.test | base64):id:secret-key" \
  "$agent" -proxy-only -addr "127.0.0.1:$proxy_port" -health-port "$health_port" \
  -config-path "$config" -loglevel debug >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the agent ended on $config:"; cat "$tmp/out"; exit 1
  fi
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$health_port/health" || true)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || { echo "the agent's /health never answered 200 (last: $code):"; cat "$tmp/out"; exit 1; }
grep -o '"config":{.*}' "$tmp/out" | head -1
