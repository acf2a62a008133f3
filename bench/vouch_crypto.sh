#!/usr/bin/env bash
# Key/CSR generation, PEM and PKCS#12 decoding/encoding and one registration
# round trip, in process (bench/vouch_crypto.cpp) beside the openssl command
# doing the same work. The command's figures are per call (a process start
# included) with the CPU of the child (utime + stime); `openssl speed` gives
# the signing primitive alone. Registration is timed against devcloud, with
# devcloud's own CPU per registration from /proc.
#   bench/vouch_crypto.sh [SCALE]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCALE=${1:-1}
BUILD=${BUILD_DIR:-$ROOT/build}
WORK=$(mktemp -d /tmp/tolvane-vouch-bench.XXXXXX)
DEVCLOUD_PID=
cleanup() {
  [ -n "$DEVCLOUD_PID" ] && kill "$DEVCLOUD_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

nice -n 5 ninja -C "$BUILD" vouch_crypto_bench >/dev/null

node "$ROOT/devcloud/server.js" --state "$WORK/cloud" >"$WORK/devcloud.log" 2>&1 &
DEVCLOUD_PID=$!
for _ in $(seq 100); do [ -f "$WORK/cloud/ports.json" ] && break; sleep 0.1; done
VOUCH=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["vouch"])' "$WORK/cloud/ports.json")
BUNDLE=$WORK/cloud/agent-bundle.pem
TOKEN="$(printf 'https://127.0.0.1:%s' "$VOUCH" | base64 -w0):dev-7:devcloud-registration-key:1"

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

echo "== in process (scale $SCALE)"
C0=$(cpu_of "$DEVCLOUD_PID")
SSL_CERT_FILE=$WORK/cloud/ca.pem BENCH_BUNDLE=$BUNDLE BENCH_TOKEN=$TOKEN BENCH_DIR=$WORK \
  "$BUILD/bench/vouch_crypto_bench" "$SCALE" | tee "$WORK/ours.txt"
C1=$(cpu_of "$DEVCLOUD_PID")
N_REG=$((20 * SCALE))
python3 -c "print('devcloud cpu_us_per_registration=%.1f' % (($C1 - $C0) / $TICK / $N_REG * 1e6))"

echo "== openssl command, per call"
openssl pkcs12 -export -legacy -in "$BUNDLE" -passout pass: -out "$WORK/ref.p12"
python3 - "$WORK" "$BUNDLE" "$SCALE" <<'PY'
import os, resource, subprocess, sys, time
work, bundle, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
def run(name, argv, n):
    c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    w0 = time.monotonic()
    for _ in range(n):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w = time.monotonic() - w0
    c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (c1.ru_utime - c0.ru_utime) + (c1.ru_stime - c0.ru_stime)
    print("%-22s n=%-5d wall_us_per_op=%.1f cpu_us_per_op=%.1f" % (name, n, w / n * 1e6, cpu / n * 1e6))
n = 50 * scale
run("true (process start)", ["/bin/true"], n)
run("openssl version", ["openssl", "version"], n)
run("key+csr", ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/", "-keyout", os.path.join(work, "k.pem"), "-out", os.path.join(work, "r.csr")], n)
run("pem-decode", ["openssl", "x509", "-in", bundle, "-noout"], n)
run("pkcs12-encode", ["openssl", "pkcs12", "-export", "-legacy", "-in", bundle, "-passout", "pass:",
                      "-out", os.path.join(work, "o.p12")], n)
run("pkcs12-decode", ["openssl", "pkcs12", "-legacy", "-in", os.path.join(work, "ref.p12"), "-passin", "pass:",
                      "-nodes", "-out", os.devnull], n)
PY

echo "== openssl speed (primitive: ECDSA P-256 sign, the core of a CSR)"
openssl speed -seconds 2 ecdsap256 2>/dev/null | tail -2
