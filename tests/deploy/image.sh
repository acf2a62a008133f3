#!/usr/bin/env bash
# The container image: scripts/image builds it from the agent given; what is
# in it and what it says about itself; then podman loads the saved archive and
# runs it as deploy/kubernetes runs it: read-only root, the image's own user,
# the Deployment's arguments and environment, the ConfigMap's configuration,
# the in-memory bundle volume, a service account. On the host's network it
# meets the local cloud, whose Kubernetes stand-in plays the API server: the
# agent registers, keeps the bundle in the Secret and the volume, forwards a
# request with its certificate, answers /health, and ends with status 0 when
# the container is stopped.
# Containers and images live in a storage and configuration of the test's own
# (vfs, in a temporary directory): the machine's are not touched.
# Usage: image.sh AGENT-BINARY
set -euo pipefail
agent=$(realpath "${1:?usage: image.sh AGENT-BINARY}")
repo=$(cd "$(dirname "$0")/../.." && pwd)
# Rootful podman; CI runs as root.
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
for tool in buildah skopeo podman runc conmon node curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)"; exit 77; }
done
yaml_module="$repo/deploy/check/node_modules/yaml"
[ -d "$yaml_module" ] || { echo "run scripts/install-deps (npm ci in deploy/check)"; exit 1; }

tmp=$(mktemp -d)
name="tolvane-image-test-$$"
cloud_pid=
# Outside its own directory the test leaves nothing behind: skopeo's blob
# cache and runc's state directory go, unless they were there before.
cache=/var/lib/containers/cache/blob-info-cache-v1.boltdb
[ -e /var/lib/containers ] && had_containers=yes || had_containers=no
[ -e /run/runc ] && had_runc=yes || had_runc=no
cleanup() {
  podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
  # The container's and conmon's cgroups, under a parent of the test's own.
  find /sys/fs/cgroup/*/"$name" -depth -type d -exec rmdir {} + 2>/dev/null || true
  if [ $had_containers = no ]; then
    rm -f "$cache"
    rmdir /var/lib/containers/cache /var/lib/containers 2>/dev/null || true
  fi
  [ $had_runc = yes ] || rmdir /run/runc 2>/dev/null || true
  if [ -n "$cloud_pid" ] && kill -0 "$cloud_pid" 2>/dev/null; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cat >"$tmp/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$tmp/storage"
runroot = "$tmp/run"
EOF
# runc, not crun: crun 1.8 refuses a host whose cgroup v2 hierarchy has
# controllers beside v1 ("cgroups in hybrid mode not supported"), as these
# machines have. File locks and a temporary directory of the test's own keep
# it apart from any other podman on the machine.
cat >"$tmp/containers.conf" <<EOF
[engine]
runtime = "runc"
tmp_dir = "$tmp/libpod"
lock_type = "file"
events_logger = "file"
events_logfile_path = "$tmp/events.log"
[network]
network_config_dir = "$tmp/cni"
EOF
export CONTAINERS_STORAGE_CONF="$tmp/storage.conf" CONTAINERS_CONF="$tmp/containers.conf"

# --- the image and its archive ------------------------------------------------
revision=$(git -C "$repo" rev-parse HEAD 2>/dev/null || echo unknown)
start=$(date +%s%N)
if ! "$repo/scripts/image" --binary "$agent" --output "$tmp/out" >"$tmp/image.log" 2>&1; then
  cat "$tmp/image.log"; echo "FAIL scripts/image"; exit 1
fi
cat "$tmp/image.log"
echo "scripts/image took $(( ($(date +%s%N) - start) / 1000000 )) ms"
version=$("$agent" -version)
archive="$tmp/out/tolvane-$version.oci.tar"
packages="$tmp/out/tolvane-$version.packages.txt"
[ -s "$archive" ] || { echo "FAIL no archive $archive"; exit 1; }

# The annotations, and the configuration a runtime reads.
manifest=$(skopeo inspect --raw "oci-archive:$archive")
config=$(skopeo inspect --config "oci-archive:$archive")
# json DOCUMENT KEY...: the value at that path, a string as it is, anything
# else as JSON; "null" when the path is not there or the document not JSON.
json() {
  node -e 'let v; try { v = process.argv.slice(2).reduce((o, k) => o == null ? o : o[k], JSON.parse(process.argv[1])); } catch {}
process.stdout.write(typeof v === "string" ? v : JSON.stringify(v ?? null))' "$@"
}
a=org.opencontainers.image
[ "$(json "$manifest" annotations $a.version)" = "$version" ] || fail "version annotation: $manifest"
[ "$(json "$manifest" annotations $a.revision)" = "$revision" ] || fail "revision annotation is not $revision"
for key in licenses description created; do
  v=$(json "$manifest" annotations "$a.$key")
  [ -n "$v" ] && [ "$v" != null ] || fail "no $key annotation"
done
[ "$(json "$config" config User)" = 10001:10001 ] || fail "default user $(json "$config" config User)"
[ "$(json "$config" config Entrypoint)" = '["/usr/bin/tolvane"]' ] || fail "entrypoint $(json "$config" config Entrypoint)"

# What is in it: one program, no shell or package manager; the loader and the
# CA bundle where the agent looks for them; the bundle directory the user's.
layers=$(skopeo inspect --format '{{range .Layers}}{{.}} {{end}}' "oci-archive:$archive")
for l in $layers; do tar -xOf "$archive" "blobs/sha256/${l#sha256:}" | tar -tvz; done | sed 's| \./| |' >"$tmp/files"
programs=$(awk '$1 ~ /^-..x/ && $6 ~ /(^|\/)s?bin\// { print $6 }' "$tmp/files")
[ "$programs" = usr/bin/tolvane ] || fail "programs in the image: $(echo $programs)"
for f in usr/lib/x86_64-linux-gnu/libc.so.6 lib64 etc/ssl/certs/ca-certificates.crt \
         usr/lib/ssl/cert.pem etc/passwd etc/tolvane/tolvane.yaml; do
  grep -q " $f\( ->.*\)\{0,1\}$" "$tmp/files" || fail "$f is not in the image"
done
grep -q '^drwx------ 10001/10001 .* var/lib/tolvane/\{0,1\}$' "$tmp/files" || fail "/var/lib/tolvane: $(grep ' var/lib/tolvane' "$tmp/files")"

# The package list: installed versions, the agent's libraries among them,
# and no file that came from elsewhere.
while read -r pkg ver; do
  have=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || echo none)
  [ "$have" = "$ver" ] || fail "package list: $pkg $ver, installed $have"
done < <(grep -v '^#' "$packages")
for pkg in libc6 libstdc++6 libssl3 ca-certificates; do
  grep -q "^$pkg\(:[a-z0-9]*\)\{0,1\} " "$packages" || fail "$pkg is not in the package list"
done
! grep -q 'from no Debian package' "$packages" || fail "package list: $(cat "$packages")"

# deploy/kubernetes names the image the script made, below a registry of the
# operator's; its user is the image's.
node -e '
const fs = require("fs"), YAML = require(process.argv[1]), dir = process.argv[2], out = process.argv[3];
const dep = YAML.parse(fs.readFileSync(dir + "/deployment.yaml", "utf8"));
const cm = YAML.parse(fs.readFileSync(dir + "/configmap.yaml", "utf8"));
const pod = dep.spec.template.spec, c = pod.containers[0];
fs.writeFileSync(out + "/tolvane.yaml", cm.data["tolvane.yaml"], { mode: 0o644 });
const mount = (vol) => c.volumeMounts.find((m) => m.name === pod.volumes.find((v) => v[vol]).name).mountPath;
const lines = [`image ${c.image}`, `user ${pod.securityContext.runAsUser}:${pod.securityContext.runAsGroup}`,
  `config_dir ${mount("configMap")}`, `bundle_dir ${mount("emptyDir")}`, `namespace ${dep.metadata.namespace}`];
for (const a of c.args) lines.push(`arg ${a}`);
for (const e of c.env) {
  if (e.value !== undefined) lines.push(`env ${e.name}=${e.value}`);
  else if (e.valueFrom.fieldRef?.fieldPath === "metadata.name") lines.push(`env ${e.name}=tolvane-image-test`);
  else if (e.valueFrom.fieldRef?.fieldPath === "metadata.namespace") lines.push(`env ${e.name}=${dep.metadata.namespace}`);
}
fs.writeFileSync(out + "/deployment", lines.join("\n") + "\n");
' "$yaml_module" "$repo/deploy/kubernetes" "$tmp"
field() { sed -n "s/^$1 //p" "$tmp/deployment"; }
case "$(field image)" in
  */"tolvane:$version") ;;
  *) fail "deploy/kubernetes runs $(field image), not REGISTRY/tolvane:$version" ;;
esac
[ "$(field user)" = "$(json "$config" config User)" ] || fail "the Deployment runs as $(field user), the image as $(json "$config" config User)"

# --- a run against the local cloud -------------------------------------------
state="$tmp/cloud"
mkdir -p "$state"
node "$repo/devcloud/server.js" --state "$state" --ports-file "$state/ports.json" >"$tmp/devcloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 300); do
  [ -s "$state/ports.json" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$tmp/devcloud.log"; echo "FAIL the local cloud did not start"; exit 1; }
  sleep 0.1
done
[ -s "$state/ports.json" ] || { echo "FAIL the local cloud did not start within 30 s"; exit 1; }
ports=$(cat "$state/ports.json")
vouch_port=$(json "$ports" vouch)
kube_port=$(json "$ports" kube)
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
proxy_port=$(free_port)
health_port=$(free_port)
token="$(printf 'https://127.0.0.1:%s' "$vouch_port" | base64 -w0):dev-7:devcloud-registration-key:1"

# What the pod would see: the service account readable by the pod's user
# (Kubernetes gives it the pod's fsGroup), and the local cloud's CA in place
# of the image's CA bundle, so that the agent finds it where it finds the
# public ones.
install -d -m 0755 "$tmp/sa"
install -m 0644 "$state/serviceaccount/"* "$tmp/sa/"
install -m 0644 "$state/ca.pem" "$tmp/ca.pem"
env_args=()
while read -r kv; do env_args+=(--env "$kv"); done < <(field env)
args=()
while read -r a; do args+=("$a"); done < <(field arg)
# The limits are set explicitly: podman's default open-file limit is above
# what these machines allow a root without CAP_SYS_RESOURCE.
# The image as an operator has it: from the archive.
podman rmi "localhost/tolvane:$version" >/dev/null
podman load -q -i "$archive" >"$tmp/load.log" 2>&1 || { cat "$tmp/load.log"; echo "FAIL podman load"; exit 1; }
podman run -d --name "$name" \
  --read-only --read-only-tmpfs=false --network host --cgroup-parent "/$name" \
  --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
  --cap-drop all --security-opt no-new-privileges \
  -v "$tmp/tolvane.yaml:$(field config_dir)/tolvane.yaml:ro" \
  --tmpfs "$(field bundle_dir):rw,nosuid,nodev,size=1m,U" \
  -v "$tmp/sa:/var/run/secrets/kubernetes.io/serviceaccount:ro" \
  -v "$tmp/ca.pem:/etc/ssl/certs/ca-certificates.crt:ro" \
  "${env_args[@]}" --env VOUCH_TOKEN="$token" \
  --env KUBERNETES_SERVICE_HOST=127.0.0.1 --env KUBERNETES_SERVICE_PORT="$kube_port" \
  "localhost/tolvane:$version" \
  "${args[@]}" -addr "127.0.0.1:$proxy_port" -health-port "$health_port" >"$tmp/run.log" 2>&1 ||
  { cat "$tmp/run.log"; echo "FAIL podman run"; exit 1; }
logs() { podman logs "$name" 2>&1 | tail -40; }

pid=$(podman inspect --format '{{.State.Pid}}' "$name")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
[ "$uid" = 10001 ] || fail "the agent runs as uid '$uid'"

registered=no
for _ in $(seq 120); do
  info=$(curl -s --max-time 2 "http://127.0.0.1:$health_port/info" || true)
  if [ -n "$info" ] && [ "$(json "$info" RegistrationStatus)" = REGISTERED ]; then registered=yes; break; fi
  [ "$(podman inspect --format '{{.State.Running}}' "$name")" = true ] || break
  sleep 0.5
done
if [ $registered = yes ]; then
  echo "ok   registered"
else
  fail "not registered within 60 s: $info"; logs
fi
echo=$(curl -sS --max-time 20 -x "http://127.0.0.1:$proxy_port" http://tolvane-vouch/echo || true)
if [ "$(json "$echo" clientCert authorized)" = true ] && [ "$(json "$echo" clientCert o)" = C-1 ]; then
  echo "ok   forwarded with the client certificate"
else
  fail "forwarded request: $echo"
fi
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$health_port/health" || true)
[ "$code" = 200 ] && echo "ok   /health" || fail "/health answered $code"
secret=$(curl -s --max-time 10 --cacert "$state/ca.pem" -H "Authorization: Bearer $(cat "$tmp/sa/token")" \
  "https://127.0.0.1:$kube_port/api/v1/namespaces/$(field namespace)/secrets/$(sed -n 's/^CLIENT_CERT_SECRET=//p' <(field env))" || true)
[ "$(json "$secret" kind)" = Secret ] && echo "ok   bundle kept in the Secret" || fail "the Secret: $secret"
bundle="/proc/$pid/root$(field bundle_dir)/bundle.pem"
[ "$(stat -c '%u %a' "$bundle" 2>/dev/null)" = "10001 600" ] && echo "ok   bundle in the in-memory volume" ||
  fail "bundle in the volume: $(stat -c '%u %a' "$bundle" 2>&1)"

podman stop -t 10 "$name" >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[ "$status" = 0 ] && echo "ok   stopped with status 0" || { fail "stopped with status $status"; logs; }
[ "$failures" -eq 0 ]
