#!/usr/bin/env bash
# The whole agent against devcloud: time from exec (no bundle yet) until
# "/info" shows every tunnel proxy "running" (registration, RDC lookup, tunnel
# login and registration of the three "zephel-agents" proxies and the health
# listener's), then its idle resident memory beside the same binary in
# proxy-only mode, measured in the same run.
# Usage: bench/whole_agent.sh [runs] (default 5). Needs root (the agent gets
# a private /etc/hosts in which the devcloud names resolve to loopback).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/tolvane}
RUNS=${1:-5}
IDLE=${IDLE:-5}
[ -x "$BIN" ] || { echo "build the agent first ($BIN missing)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root for a private /etc/hosts" >&2; exit 1; }
exec python3 - "$BIN" "$RUNS" "$IDLE" <<'PY'
import json, os, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

binary, runs, idle = os.path.abspath(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
HOSTS = ("127.0.0.1 localhost\n::1 localhost\n"
         "127.0.0.1 gdc.dev.local mtls-api.gdc.dev.local rdc.dev.local mtls-api.rdc.dev.local\n")

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def status_of(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1

def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

def info(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/info", timeout=2) as r:
            return json.load(r)
    except Exception:
        return None

def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait()

def start_whole(binary, cfg, hosts, env, logpath):
    """Starts the whole agent; returns (process, ms from exec to every proxy running)."""
    health = free_port()
    args = [binary, "-config-path", cfg, "-addr", f"127.0.0.1:{free_port()}", "-health-port", str(health)]
    wrapped = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + args
    t0 = time.perf_counter()
    log = open(logpath, "w")
    p = subprocess.Popen(wrapped, env=env, stdout=log, stderr=subprocess.STDOUT)
    while time.perf_counter() - t0 < 30:
        doc = info(health)
        ps = doc and doc.get("proxyStatus")
        if ps and len(ps) == 4 and all(x.get("status") == "running" for x in ps):
            if os.environ.get("SHOW_LOG"):
                print(open(logpath).read())
            return p, (time.perf_counter() - t0) * 1000
        time.sleep(0.01)
    stop(p)
    sys.exit("the proxies were not all running within 30 s:\n" + open(logpath).read())

with tempfile.TemporaryDirectory() as d:
    state = os.path.join(d, "cloud")
    os.makedirs(state)
    ports_file = os.path.join(state, "ports.json")
    cloud = subprocess.Popen(["node", "devcloud/server.js", "--state", state, "--ports-file", ports_file],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if os.path.exists(ports_file) and os.path.getsize(ports_file) > 0:
                break
            time.sleep(0.1)
        ports = json.load(open(ports_file))
        hosts = os.path.join(d, "hosts")
        open(hosts, "w").write(HOSTS)
        import base64
        token = base64.b64encode(f"https://127.0.0.1:{ports['vouch']}".encode()).decode() + \
            ":dev-7:devcloud-registration-key:1"
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(state, "ca.pem"))
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "DEPLOYED_ENVIRONMENT", "VOUCH_TOKEN"):
            env.pop(k, None)
        to_running, restart_running, whole_rss, whole_cpu, proxy_rss = [], [], [], [], []
        for i in range(runs):
            run = os.path.join(d, f"run{i}")
            os.makedirs(run)
            cfg = os.path.join(run, "tolvane.yaml")
            bundle = os.path.join(run, "bundle.pem")
            open(cfg, "w").write(
                f'vouch:\n  token: "{token}"\n  current-certificate-path: "{bundle}"\n'
                f'  new-certificate-path: "{bundle}"\n  http-timeout: 10\n'
                'reverse-tunnel:\n  name: edge\n  services: [zephel-agents]\n')
            p, ms = start_whole(binary, cfg, hosts, env, os.path.join(run, "agent.log"))
            to_running.append(ms)
            time.sleep(idle)
            whole_rss.append(status_of(p.pid, "VmRSS"))
            whole_cpu.append(cpu_ms(p.pid))
            stop(p)
            # Started again: the bundle is there now.
            p, ms = start_whole(binary, cfg, hosts, env, os.path.join(run, "again.log"))
            restart_running.append(ms)
            stop(p)

            q = subprocess.Popen([binary, "-proxy-only", "-config-path", cfg, "-addr", f"127.0.0.1:{free_port()}",
                                  "-health-port", str(free_port())], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(idle)
            proxy_rss.append(status_of(q.pid, "VmRSS"))
            stop(q)
        med = statistics.median
        print(f"runs: {runs}, idle {idle:.0f} s before reading memory; load {os.getloadavg()[0]:.2f}")
        print(f"exec to every proxy running: median {med(to_running):.0f} ms "
              f"(min {min(to_running):.0f}, max {max(to_running):.0f})")
        print(f"the same with the bundle already on disk: median {med(restart_running):.0f} ms "
              f"(min {min(restart_running):.0f}, max {max(restart_running):.0f})")
        print(f"agent CPU (utime+stime) from exec to {idle:.0f} s after: median {med(whole_cpu):.0f} ms")
        print(f"idle RSS, whole agent: median {med(whole_rss) / 1024:.2f} MiB "
              f"(min {min(whole_rss) / 1024:.2f}, max {max(whole_rss) / 1024:.2f})")
        print(f"idle RSS, proxy-only:  median {med(proxy_rss) / 1024:.2f} MiB "
              f"(min {min(proxy_rss) / 1024:.2f}, max {max(proxy_rss) / 1024:.2f})")
        delta = (med(whole_rss) - med(proxy_rss)) / 1024
        print(f"whole agent - proxy-only: {delta:+.2f} MiB; goal <= +4 MiB: {'met' if delta <= 4 else 'NOT met'}")
    finally:
        stop(cloud)
PY
