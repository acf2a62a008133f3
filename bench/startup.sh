#!/usr/bin/env bash
# Start-up cost of the agent in proxy-only mode: the median time from exec to
# the first log entry on standard output, and the resident set size once
# idle. Usage: bench/startup.sh [runs] (default 21). Loopback ports only.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BIN:-build/tolvane}
RUNS=${1:-21}
[ -x "$BIN" ] || { echo "build the agent first ($BIN missing)" >&2; exit 1; }
exec python3 - "$BIN" "$RUNS" <<'PY'
import os, select, signal, socket, statistics, subprocess, sys, tempfile, time

binary, runs = sys.argv[1], int(sys.argv[2])

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1

with tempfile.TemporaryDirectory() as d:
    cfg = os.path.join(d, "tolvane.yaml")
    with open(cfg, "w") as f:
        # base64("https://127.0.0.1:1"), version 1
        f.write('vouch:\n  token: "aHR0cHM6Ly8xMjcuMC4wLjE6MQ==:id:key:1"\n')
    startup_ms, rss = [], []
    for _ in range(runs):
        args = [binary, "-proxy-only", "-config-path", cfg,
                "-addr", f"127.0.0.1:{free_port()}", "-health-port", str(free_port())]
        t0 = time.perf_counter_ns()
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([p.stdout], [], [], 10)
        if not ready:
            p.kill(); sys.exit("no log entry within 10 s")
        p.stdout.read1(1)
        startup_ms.append((time.perf_counter_ns() - t0) / 1e6)
        time.sleep(0.5)  # let it settle into idle
        if p.poll() is not None:
            sys.exit(f"agent exited early with status {p.returncode}")
        rss.append(rss_kib(p.pid))
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()
    print(f"runs: {runs}")
    print(f"exec to first log entry: median {statistics.median(startup_ms):.2f} ms "
          f"(min {min(startup_ms):.2f}, max {max(startup_ms):.2f}); goal < 20 ms")
    print(f"idle RSS (proxy-only): median {statistics.median(rss) / 1024:.2f} MiB "
          f"(min {min(rss) / 1024:.2f}, max {max(rss) / 1024:.2f}); goal < 8 MiB")
PY
