#!/usr/bin/env bash
# deploy/monitoring: alert rules (promtool check + unit tests), the scrape
# configuration, the blackbox module run against /info bodies, and the
# Grafana dashboard; with the agent given, that its /metrics holds exactly
# the metrics the dashboard and the rules are written for, and what the
# blackbox module makes of its /info.
# Usage: monitoring.sh [AGENT-BINARY]
set -euo pipefail
agent=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
mon=$(cd "$here/../../deploy/monitoring" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

yamllint -s -c "$mon/../.yamllint" "$mon"
promtool check rules "$mon/tolvane-alerts.yml"
(cd "$mon" && promtool test rules tolvane-alerts.test.yml)
# The scrape configuration names the rule file by a relative path.
cp "$mon/prometheus-scrape.yml" "$mon/tolvane-alerts.yml" "$tmp/"
promtool check config "$tmp/prometheus-scrape.yml"

# --- the blackbox module against /info bodies ------------------------------
prometheus-blackbox-exporter --config.check --config.file="$mon/blackbox.yml" 2>/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$tmp/www"
status='"certificateExpiry":1767225600000,"hostname":"h","ipAddresses":[],"osInformation":"linux","managedServices":[]'
info() { printf '{%s,"customerName":"%s","environment":"dev","version":"2.3.2","proxyStatus":%s,"RegistrationStatus":"REGISTERED"}' "$status" "$1" "$2"; }
run='{"name":"status","status":"running","localPort":8701}'
info "c" "[$run,{\"name\":\"tuvo\",\"status\":\"running\",\"localPort\":443}]" > "$tmp/www/running"
info "c" "null" > "$tmp/www/none"
info "c" "[$run,{\"name\":\"tuvo\",\"status\":\"start error\",\"err\":\"port taken\",\"localPort\":443}]" > "$tmp/www/starterror"
info "c" "[{\"name\":\"status\",\"status\":\"wait start\",\"localPort\":8701}]" > "$tmp/www/waitstart"
info "c" "[$run,{\"name\":\"tuvo\",\"status\":\"check failed\",\"localPort\":443}]" > "$tmp/www/checkfailed"
# A customer name cannot forge a phase: quotes in it are escaped.
info 'x\",\"status\":\"closed' "[$run]" > "$tmp/www/forged"
www_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$www_port" >/dev/null 2>&1 &
pids+=($!)
bb_port=$(free_port)
prometheus-blackbox-exporter --config.file="$mon/blackbox.yml" --web.listen-address="127.0.0.1:$bb_port" >"$tmp/bb.log" 2>&1 &
pids+=($!)
probe() {
  curl -sf --max-time 10 "http://127.0.0.1:$bb_port/probe?module=tolvane_tunnels&target=http://127.0.0.1:$www_port/$1" |
    awk '$1 == "probe_success" { print $2 }'
}
for _ in $(seq 1 100); do
  curl -sf --max-time 2 "http://127.0.0.1:$www_port/running" >/dev/null 2>&1 &&
    curl -sf --max-time 2 "http://127.0.0.1:$bb_port/metrics" >/dev/null 2>&1 && break
  sleep 0.1
done
while read -r body want; do
  got=$(probe "$body" || true)
  if [ "$got" = "$want" ]; then echo "ok   probe $body: $got"; else fail "probe $body: probe_success $got, want $want"; fi
done <<'CASES'
running 1
none 0
starterror 0
waitstart 0
checkfailed 0
forged 1
missing 0
CASES

# --- the dashboard ------------------------------------------------------------
python3 "$here/dashboard_check.py" "$mon/tolvane-dashboard.json" "$tmp/queries.yml"
promtool check rules "$tmp/queries.yml" >/dev/null

# The dashboard check catches what it is there for.
expect_fault() {  # NAME PYTHON-EDIT TEXT
  python3 - "$mon/tolvane-dashboard.json" "$tmp/bad.json" "$2" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
exec(sys.argv[3])
open(sys.argv[2], "w").write(json.dumps(d))
PY
  local out
  if out=$(python3 "$here/dashboard_check.py" "$tmp/bad.json" "$tmp/bad.yml" 2>&1) &&
     promtool check rules "$tmp/bad.yml" >/dev/null 2>&1; then
    fail "dashboard $1: accepted"
  elif ! grep -qF -- "$3" <<<"$out$(promtool check rules "$tmp/bad.yml" 2>&1)"; then
    fail "dashboard $1: no \"$3\" in: $out"
  else
    echo "ok   dashboard $1"
  fi
}
expect_fault "misspelt metric"  'p = d["panels"][6]["targets"][0]; p["expr"] = p["expr"].replace("authErrorCount", "authErrorsCount")' "unknown series or function 'authErrorsCount'"
expect_fault "metric not shown" 'd["panels"] = [p for p in d["panels"] if "memBytes" not in json.dumps(p)]' "no panel shows memBytes"
expect_fault "bad PromQL"       'd["panels"][7]["targets"][0]["expr"] = "rate(openedRequests{job=~\"$job\"}[5m]"' "unclosed left parenthesis"
expect_fault "overlap"          'd["panels"][1]["gridPos"]["x"] = 2' "overlaps"
expect_fault "fixed datasource" 'd["panels"][0]["datasource"] = {"type": "prometheus", "uid": "abc"}' "data source is not a dashboard variable"
expect_fault "unknown variable" 'd["panels"][8]["targets"][0]["expr"] = "memBytes{host=\"$host\"}"' "undefined variable \$host"
# --- against the running agent ----------------------------------------------
if [ -n "$agent" ]; then
  proxy_port=$(free_port)
  health_port=$(free_port)
  # Proxy-only still needs a well-formed token (a three-field one here).
  printf 'vouch:\n  token: "%s:id:key"\n' "$(printf https://mtls-api.example.test | base64)" >"$tmp/agent.yaml"
  "$agent" -proxy-only -addr "127.0.0.1:$proxy_port" -health-port "$health_port" \
    -config-path "$tmp/agent.yaml" -loglevel error >"$tmp/agent.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    curl -sf --max-time 2 -o "$tmp/metrics.txt" "http://127.0.0.1:$health_port/metrics" && break
    sleep 0.1
  done
  [ -s "$tmp/metrics.txt" ] || { cat "$tmp/agent.log"; fail "the agent's /metrics did not answer"; }
  exposed=$(awk '$1 == "#" && $2 == "TYPE" { print $3 }' "$tmp/metrics.txt" | sort | tr '\n' ' ')
  expected=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import dashboard_check as d; print(" ".join(sorted(d.METRICS)))' "$here")
  [ "$exposed" = "$expected " ] || fail "the agent exposes [$exposed], the dashboard and rules expect [$expected]"
  # Every series the alert rules read is one the agent exposes (or one
  # Prometheus and the blackbox exporter write).
  unknown=$(python3 - "$mon/tolvane-alerts.yml" "$expected" <<'PY'
import re, sys, yaml
allowed = set(sys.argv[2].split()) | {"up", "probe_success"}
words = {"time", "changes", "and", "or", "unless", "rate", "sum", "by"}
for group in yaml.safe_load(open(sys.argv[1]))["groups"]:
    for rule in group["rules"]:
        bare = re.sub(r"\{[^}]*\}|\[[^\]]*\]|\"[^\"]*\"", " ", rule["expr"])
        for ident in re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", bare):
            if ident not in allowed | words:
                print(f"{rule['alert']}: {ident}")
PY
)
  [ -z "$unknown" ] || fail "the alert rules read series the agent does not expose: $unknown"
  # A proxy-only agent runs no tunnel: its /info fails the tunnel probe.
  got=$(curl -sf --max-time 10 "http://127.0.0.1:$bb_port/probe?module=tolvane_tunnels&target=http://127.0.0.1:$health_port/info" |
    awk '$1 == "probe_success" { print $2 }')
  curl -sf --max-time 5 "http://127.0.0.1:$health_port/info" | grep -q '"proxyStatus":null' ||
    fail "the agent's /info does not read \"proxyStatus\":null"
  [ "$got" = 0 ] || fail "probe of the agent's /info without tunnels: probe_success $got, want 0"
  echo "ok   the agent's metrics: $exposed"
fi

[ "$failures" -eq 0 ]
