#!/usr/bin/env bash
# The Kubernetes manifests: yamllint, the schema and consistency check of
# deploy/check, and that check catching the faults it exists for; with the
# agent given, that it runs on the ConfigMap's configuration.
# Usage: kubernetes.sh [AGENT-BINARY]
set -euo pipefail
agent=${1:-}
repo=$(cd "$(dirname "$0")/../.." && pwd)
check="$repo/deploy/check"
[ -d "$check/node_modules/kubernetes-models" ] || { echo "run scripts/install-deps (npm ci in deploy/check)"; exit 1; }

yamllint -s -c "$repo/deploy/.yamllint" "$repo/deploy/kubernetes"
node "$check/check-manifests.mjs" "$repo/deploy/kubernetes"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# expect_fault NAME FILE SED-EXPRESSION TEXT: the check must fail on the
# manifests with FILE changed by SED-EXPRESSION, saying TEXT. The type check
# (seconds per run) only runs for the fault that needs it.
expect_fault() {
  local types=--no-types
  [ "$1" != "misspelt field" ] || types=
  rm -rf "$tmp/k" && cp -r "$repo/deploy/kubernetes" "$tmp/k"
  sed -i "$3" "$tmp/k/$2"
  if cmp -s "$repo/deploy/kubernetes/$2" "$tmp/k/$2"; then
    echo "FAIL $1: the change did not apply to $2"; failures=$((failures + 1)); return
  fi
  if out=$(node "$check/check-manifests.mjs" $types "$tmp/k" 2>&1); then
    echo "FAIL $1: accepted"; failures=$((failures + 1))
  elif ! grep -qF -- "$4" <<<"$out"; then
    echo "FAIL $1: no \"$4\" in:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
expect_fault "misspelt field"          deployment.yaml  's/^  replicas: 2/  replica: 2/'               "'\"replica\"' does not exist"
expect_fault "wrong type"              deployment.yaml  's/containerPort: 8701/containerPort: "8701"/' "must be integer"
expect_fault "duplicate key"           service.yaml     's/^  type: ClusterIP/  type: ClusterIP\n  type: NodePort/' "Map keys must be unique"
expect_fault "unknown kind"            service.yaml     's/^kind: Service/kind: Servce/'              "unknown kind Servce"
expect_fault "wider Role"              role.yaml        's/verbs: \["create"\]/verbs: ["create", "list"]/' "allows more than the agent needs: list"
expect_fault "Role for another Secret" role.yaml        's/resourceNames: \["tolvane-client-cert"\]/resourceNames: ["other"]/' "does not allow get on secrets"
expect_fault "token in the manifest"   deployment.yaml  's/^\( *\)- name: VOUCH_TOKEN$/&\n\1  value: abc/' "VOUCH_TOKEN is written into the manifest"
expect_fault "read-only bundle volume" deployment.yaml  's|mountPath: /var/lib/tolvane|mountPath: /var/lib/tolvane\n              readOnly: true|' "is not in a writable volume"
expect_fault "bundle outside volumes"  configmap.yaml   's|current-certificate-path: /var/lib/tolvane/|current-certificate-path: /opt/|' "current-certificate-path /opt/bundle.pem is not in a writable volume"
expect_fault "writable root"           deployment.yaml  's/readOnlyRootFilesystem: true/readOnlyRootFilesystem: false/' "root file system is writable"
expect_fault "probe elsewhere"         deployment.yaml  '0,/path: \/health/s//path: \/healthz/' "is not on /health"
expect_fault "no cluster environment"  deployment.yaml  's/value: RDC/value: rdc/' "not GDC or RDC"
if [ -n "$agent" ]; then
  python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["data"]["tolvane.yaml"], end="")' \
    "$repo/deploy/kubernetes/configmap.yaml" >"$tmp/tolvane.yaml"
  if out=$("$(dirname "$0")/agent_loads.sh" "$agent" "$tmp/tolvane.yaml"); then
    echo "ok   the agent runs on the ConfigMap's configuration"
  else
    echo "FAIL the agent does not run on the ConfigMap's configuration: $out"; failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ]
