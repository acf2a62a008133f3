#!/usr/bin/env python3
"""Load, sampler and checks of bench/soak.sh.

  soak_load.py CONFIG.json

Runs, against one agent, at the same time and at a fixed moderate rate:
forwarded requests (keep-alive and fresh connections, GET and POST, plain
and gzip answers, to the three pseudo-hosts), CONNECT tunnels to a local
echo target, event streams, and tunnel users reaching a local echo service
(and the health listener) through devcloud's tunnel server. It serves both
echo services itself. Every second it samples the agent (VmRSS, open
descriptors, CPU, threads) and its /metrics, and devcloud (RSS, CPU).

Phases: BASELINE seconds idle, DURATION seconds of load, then COOLDOWN
seconds idle. Writes OUT/samples.jsonl, OUT/failures.jsonl and
OUT/summary.json, prints the checks, and exits with status 1 when one fails.
"""
import asyncio
import datetime
import json
import os
import random
import statistics
import sys
import time
import zlib

TICK = os.sysconf("SC_CLK_TCK")
PATTERN = bytes(97 + i % 26 for i in range(1 << 20))
OP_TIMEOUT = 15.0


def proc_sample(pid):
    """(rss KiB, threads, cpu ticks) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, threads, int(fields[11]) + int(fields[12])
    except (FileNotFoundError, ProcessLookupError):
        return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return -1


class Soak:
    def __init__(self, cfg):
        self.cfg = cfg
        self.stop = asyncio.Event()
        self.t0 = None  # wall clock of the load's start
        self.stats = {k: {"ok": 0, "fail": 0} for k in ("forward", "connect", "sse", "tunnel", "probes")}
        self.failures = []
        self.samples = []
        self.echo_open = {"connect-target": 0, "tunnel-echo": 0}
        self.echo_errors = []
        self.seq = 0
        self.metrics = {}
        self.phase = "baseline"
        self.rng = random.Random(cfg.get("seed", 1))

    # ---- bookkeeping
    def ok(self, kind):
        self.stats[kind]["ok"] += 1

    def fail(self, kind, detail):
        self.stats[kind]["fail"] += 1
        self.failures.append({"time": time.time(), "t": self.rel(), "kind": kind, "detail": detail[:300]})

    def rel(self):
        return round(time.time() - self.t0, 2) if self.t0 else None

    def next_seq(self):
        self.seq += 1
        return self.seq

    # ---- the local services the agent's traffic ends at
    async def echo(self, name, reader, writer):
        self.echo_open[name] += 1
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError) as e:
            self.echo_errors.append({"time": time.time(), "service": name, "error": repr(e)})
        finally:
            self.echo_open[name] -= 1
            writer.close()

    # ---- HTTP helpers (HTTP/1.1 through the proxy; just what the checks need)
    @staticmethod
    async def read_head(r):
        head = await r.readuntil(b"\r\n\r\n")
        lines = head.decode("latin1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return status, headers

    @staticmethod
    async def body_chunks(r, headers, status):
        if status in (204, 304) or status < 200:
            return
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                size = int((await r.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    while (await r.readuntil(b"\r\n")) != b"\r\n":
                        pass
                    return
                yield await r.readexactly(size)
                await r.readexactly(2)
        elif "content-length" in headers:
            n = int(headers["content-length"])
            if n:
                yield await r.readexactly(n)
        else:
            while True:
                d = await r.read(65536)
                if not d:
                    return
                yield d

    async def read_body(self, r, headers, status):
        out = bytearray()
        async for c in self.body_chunks(r, headers, status):
            out += c
        if "gzip" in headers.get("content-encoding", "").lower():
            return zlib.decompress(bytes(out), 16 + zlib.MAX_WBITS)
        return bytes(out)

    async def open_proxy(self):
        return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.cfg["proxy_port"]), OP_TIMEOUT)

    # ---- forwarded requests
    def forward_request(self, n, close):
        conn = "Connection: close\r\n" if close else ""
        kind = n % 4
        if kind == 0:
            url, body = f"http://tolvane-gdc/echo?soak={n}", b""
        elif kind == 1:
            url, body = f"http://tolvane-rdc/bytes/16384?soak={n}", b""
        elif kind == 2:
            url, body = f"http://tolvane-vouch/echo?soak={n}", os.urandom(self.rng.randint(1, 4096)).hex().encode()
        else:
            url, body = f"http://tolvane-gdc/bytes/65536?gzip=on&soak={n}", b""
        host = url.split("/")[2]
        method = "POST" if body else "GET"
        head = f"{method} {url} HTTP/1.1\r\nHost: {host}\r\n{conn}"
        if body:
            head += f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\n"
        return kind, url, body, (head + "\r\n").encode() + body

    def check_forward(self, kind, url, body, status, answer):
        if status != 200:
            return f"{url}: status {status}: {answer[:160]!r}"
        if kind in (0, 2):
            doc = json.loads(answer)
            if doc.get("url") != "/" + url.split("/", 3)[3]:
                return f"{url}: echoed url {doc.get('url')!r}"
            if kind == 2 and doc.get("body") != body.decode():
                return f"{url}: body not echoed ({len(body)} bytes sent)"
            if not doc.get("clientCert") or doc["clientCert"].get("o") != "C-1":
                return f"{url}: no client certificate upstream"
        else:
            n = 16384 if kind == 1 else 65536
            if answer != PATTERN[:n]:
                return f"{url}: {len(answer)} bytes, not the {n} expected"
        return None

    async def forward_worker(self, k):
        rate = self.cfg["rate"] / self.cfg["forward_conns"]
        loop = asyncio.get_running_loop()
        nxt = loop.time() + self.rng.random() / rate
        conn = None
        while not self.stop.is_set():
            delay = nxt - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            elif delay < -1:
                nxt = loop.time()  # far behind (a stall): no burst to catch up
            nxt += 1 / rate
            n = self.next_seq()
            close = n % 10 == 0  # every tenth on a connection of its own
            kind, url, body, raw = self.forward_request(n, close)
            try:
                if conn is None:
                    conn = await self.open_proxy()
                r, w = conn

                async def exchange():
                    w.write(raw)
                    status, headers = await self.read_head(r)
                    answer = await self.read_body(r, headers, status)
                    return status, headers, answer

                status, headers, answer = await asyncio.wait_for(exchange(), OP_TIMEOUT)
                err = self.check_forward(kind, url, body, status, answer)
                if err:
                    self.fail("forward", err)
                else:
                    self.ok("forward")
                if close or headers.get("connection", "").lower() == "close":
                    w.close()
                    conn = None
            except Exception as e:  # counted; the next request opens a new connection
                self.fail("forward", f"{url}: {type(e).__name__}: {e}")
                if conn:
                    conn[1].close()
                conn = None
        if conn:
            conn[1].close()

    # ---- CONNECT tunnels
    async def connect_once(self, n):
        r, w = await self.open_proxy()
        try:
            t = f"127.0.0.1:{self.cfg['target_port']}"
            w.write(f"CONNECT {t} HTTP/1.1\r\nHost: {t}\r\n\r\n".encode())
            status, _ = await self.read_head(r)
            if status != 200:
                return f"CONNECT answered {status}"
            for _ in range(5):
                data = os.urandom(self.rng.randint(1, 16384))
                w.write(data)
                got = await r.readexactly(len(data))
                if got != data:
                    return "echo mismatch"
            if n % 2 == 0:
                # The end of our side goes through; the target then closes,
                # and that end must come back.
                w.write_eof()
                rest = await r.read()
                if rest:
                    return f"{len(rest)} bytes after the end"
            return None
        finally:
            w.close()

    async def connect_worker(self, k):
        n = k
        while not self.stop.is_set():
            n += 1
            try:
                err = await asyncio.wait_for(self.connect_once(n), OP_TIMEOUT)
                self.fail("connect", err) if err else self.ok("connect")
            except Exception as e:
                self.fail("connect", f"{type(e).__name__}: {e}")
            await asyncio.sleep(self.cfg["connect_pause"])

    # ---- event streams
    async def sse_once(self, k):
        n, interval = self.cfg["sse_events"], self.cfg["sse_interval_ms"]
        gz = k == 0
        url = f"http://tolvane-gdc/sse?n={n}&interval={interval}" + ("&gzip=auto" if gz else "")
        r, w = await self.open_proxy()
        try:
            accept = "Accept-Encoding: gzip\r\n" if gz else ""
            w.write(f"GET {url} HTTP/1.1\r\nHost: tolvane-gdc\r\n{accept}\r\n".encode())
            status, headers = await asyncio.wait_for(self.read_head(r), OP_TIMEOUT)
            if status != 200:
                return f"{url}: status {status}"
            if not headers.get("content-type", "").startswith("text/event-stream"):
                return f"{url}: content type {headers.get('content-type')!r}"
            inflate = zlib.decompressobj(16 + zlib.MAX_WBITS) if "gzip" in headers.get("content-encoding", "") else None
            buf, ids = b"", []
            chunks = self.body_chunks(r, headers, status)
            while True:
                try:
                    c = await asyncio.wait_for(chunks.__anext__(), 5)
                except StopAsyncIteration:
                    break
                buf += inflate.decompress(c) if inflate else c
                while b"\n\n" in buf:
                    ev, buf = buf.split(b"\n\n", 1)
                    for line in ev.split(b"\n"):
                        if line.startswith(b"id: "):
                            ids.append(int(line[4:]))
            if ids != list(range(n)):
                return f"{url}: {len(ids)} events of {n}, first gap at {next((i for i, x in enumerate(ids) if x != i), len(ids))}"
            return None
        finally:
            w.close()

    async def sse_worker(self, k):
        limit = self.cfg["sse_events"] * self.cfg["sse_interval_ms"] / 1000 + OP_TIMEOUT
        while not self.stop.is_set():
            try:
                err = await asyncio.wait_for(self.sse_once(k), limit)
                self.fail("sse", err) if err else self.ok("sse")
            except Exception as e:
                self.fail("sse", f"{type(e).__name__}: {e}")
                await asyncio.sleep(0.5)

    # ---- tunnel users
    async def open_user(self, proxy):
        r, w = await asyncio.open_connection("127.0.0.1", self.cfg["tunnel_user_port"])
        w.write(f"CONNECT {proxy}:80 HTTP/1.1\r\nHost: {proxy}:80\r\n\r\n".encode())
        head = await r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            w.close()
            first = head.split(b"\r\n")[0].decode("latin1")
            raise RuntimeError(f"{proxy}: the tunnel server answered {first!r}")
        return r, w

    async def tunnel_echo_once(self, n):
        r, w = await self.open_user(self.cfg["echo_proxy"])
        try:
            for _ in range(3):
                data = os.urandom(self.rng.randint(1, 8192))
                w.write(data)
                if await r.readexactly(len(data)) != data:
                    return "echo mismatch"
            if n % 2 == 0:
                w.write_eof()
                if await r.read():
                    return "bytes after the end"
            return None
        finally:
            w.close()

    async def tunnel_status_once(self):
        r, w = await self.open_user(self.cfg["status_proxy"])
        try:
            w.write(b"GET /health HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")
            status, headers = await self.read_head(r)
            await self.read_body(r, headers, status)
            return None if status == 200 else f"/health through the tunnel: {status}"
        finally:
            w.close()

    async def tunnel_worker(self, k):
        n = k
        while not self.stop.is_set():
            n += 1
            try:
                if k == 0:
                    err = await asyncio.wait_for(self.tunnel_status_once(), OP_TIMEOUT)
                else:
                    err = await asyncio.wait_for(self.tunnel_echo_once(n), OP_TIMEOUT)
                self.fail("tunnel", err) if err else self.ok("tunnel")
            except Exception as e:
                self.fail("tunnel", f"{type(e).__name__}: {e}")
            await asyncio.sleep(2 if k == 0 else self.cfg["tunnel_pause"])

    # ---- sampling
    async def probe_health(self):
        r, w = await asyncio.open_connection("127.0.0.1", self.cfg["health_port"])
        try:
            w.write(b"GET /health HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")
            status, headers = await self.read_head(r)
            await self.read_body(r, headers, status)
            return status
        finally:
            w.close()

    async def scrape_metrics(self):
        r, w = await asyncio.open_connection("127.0.0.1", self.cfg["health_port"])
        try:
            w.write(b"GET /metrics HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")
            status, headers = await self.read_head(r)
            body = await self.read_body(r, headers, status)
        finally:
            w.close()
        out = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                k, v = line.rsplit(" ", 1)
                out[k] = float(v)
        return out

    async def sampler(self):
        loop = asyncio.get_running_loop()
        agent, cloud = self.cfg["agent_pid"], self.cfg["devcloud_pid"]
        prev = {agent: proc_sample(agent), cloud: proc_sample(cloud)}
        prev_t = loop.time()
        nxt = prev_t + 1
        while True:
            await asyncio.sleep(max(0, nxt - loop.time()))
            nxt += 1
            now = loop.time()
            a, c = proc_sample(agent), proc_sample(cloud)
            if a is None:
                self.fail("probes", "the agent is gone")
                self.agent_gone = True
                return
            dt = now - prev_t
            # What a monitoring system does: /metrics and /health every
            # second, in every phase (a /health check keeps a connection of
            # the agent to its own proxy listener in the check's pool).
            try:
                self.metrics = await asyncio.wait_for(self.scrape_metrics(), 5)
                status = await asyncio.wait_for(self.probe_health(), 5)
                if status == 200:
                    self.ok("probes")
                else:
                    self.fail("probes", f"/health answered {status}")
            except Exception as e:
                self.fail("probes", f"/metrics or /health: {type(e).__name__}: {e}")
            m = self.metrics
            s = {
                "time": round(time.time(), 3), "t": self.rel(), "phase": self.phase,
                "rss_kib": a[0], "fds": fd_count(agent), "threads": a[1],
                "cpu_pct": round((a[2] - prev[agent][2]) / TICK / dt * 100, 1),
                "cpu_ticks": a[2],
                "cloud_rss_kib": c[0] if c else None,
                "cloud_cpu_pct": round((c[2] - prev[cloud][2]) / TICK / dt * 100, 1) if c and prev[cloud] else None,
                "routines": m.get("routines"), "cert_valid_from": m.get("certValidFrom"),
                "cert_errors": m.get("certErrorCount"), "auth_errors": m.get("authErrorCount"),
                "opened_requests": m.get("openedRequests"), "opened_streams": m.get("openedStream"),
                "echo_open": dict(self.echo_open),
                "load1": os.getloadavg()[0],
                "ok": {k: v["ok"] for k, v in self.stats.items()},
                "fail": {k: v["fail"] for k, v in self.stats.items()},
            }
            self.samples.append(s)
            prev = {agent: a, cloud: c}
            prev_t = now

    # ---- the run
    async def run(self):
        cfg = self.cfg
        target = await asyncio.start_server(lambda r, w: self.echo("connect-target", r, w), "127.0.0.1", 0)
        cfg["target_port"] = target.sockets[0].getsockname()[1]
        echo = await asyncio.start_server(lambda r, w: self.echo("tunnel-echo", r, w), "127.0.0.1",
                                          cfg["echo_port"])
        self.agent_gone = False
        self.t0 = time.time() + cfg["baseline"]
        sampler = asyncio.create_task(self.sampler())
        log = lambda m: print(f"[{datetime.datetime.utcnow():%H:%M:%S}] {m}", flush=True)
        log(f"idle for {cfg['baseline']} s (baseline)")
        await asyncio.sleep(cfg["baseline"])
        dump_fds(cfg["agent_pid"], os.path.join(cfg["out"], "fds-baseline.txt"))
        self.phase = "load"
        log(f"load for {cfg['duration']} s: {cfg['rate']} forwarded requests/s on {cfg['forward_conns']} "
            f"connections, {cfg['connects']} CONNECT loops, {cfg['sse_streams']} event streams, "
            f"{cfg['tunnel_users']} tunnel users (+1 to the health listener)")
        workers = [self.forward_worker(k) for k in range(cfg["forward_conns"] if cfg["rate"] > 0 else 0)]
        workers += [self.connect_worker(k) for k in range(cfg["connects"])]
        workers += [self.sse_worker(k) for k in range(cfg["sse_streams"])]
        workers += [self.tunnel_worker(k) for k in range(cfg["tunnel_users"] + 1 if cfg["tunnel_users"] else 0)]
        tasks = [asyncio.create_task(w) for w in workers]
        step = 0
        while time.time() - self.t0 < cfg["duration"] and not self.agent_gone:
            await asyncio.sleep(1)
            step += 1
            if step % 30 == 0 and self.samples:
                s = self.samples[-1]
                log(f"t={s['t']:.0f}s rss={s['rss_kib']} KiB fds={s['fds']} cpu={s['cpu_pct']}% "
                    f"ok={s['ok']} fail={s['fail']} load1={s['load1']:.2f}")
        self.stop.set()
        await asyncio.gather(*tasks)
        self.load_end = time.time()
        self.phase = "cooldown"
        log(f"load stopped {self.load_end - self.t0 - cfg['duration']:.1f} s after its end time "
            f"(operations in flight finished); idle for {cfg['cooldown']} s")
        cooldown_end = self.load_end + cfg["cooldown"]
        while time.time() < cooldown_end and not self.agent_gone:
            await asyncio.sleep(0.5)
        sampler.cancel()
        dump_fds(cfg["agent_pid"], os.path.join(cfg["out"], "fds-end.txt"))
        target.close()
        echo.close()


def dump_fds(pid, path):
    """What the agent's descriptors are, with the sockets' ends (for a
    leak's post-mortem)."""
    import subprocess
    lines = []
    try:
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                lines.append(f"{fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
            except OSError:
                pass
    except FileNotFoundError:
        return
    ss = subprocess.run(["ss", "-tanpoH"], capture_output=True, text=True).stdout
    lines += ["", "ss -tanpo (the run's network namespace), TIME-WAIT left out:"]
    lines += [line for line in ss.splitlines() if not line.startswith("TIME-WAIT")]
    open(path, "w").write("\n".join(lines) + "\n")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def peer_evidence(cfg):
    """Faults the peers logged themselves: devcloud's standard error and the
    error events of its request and tunnel logs, as (time, text). The ends
    of tunnel sessions are not among them: they follow what the agent did."""
    ev = []
    state = cfg["devcloud_state"]
    quiet = {"upgrade", "login", "new-proxy", "close-proxy", "ws-close", "session-end", "control-end"}
    for name in ("requests.jsonl", "tunnel.jsonl"):
        path = os.path.join(state, name)
        if not os.path.exists(path):
            continue
        for line in open(path):
            e = json.loads(line)
            if "event" in e and e["event"] not in quiet:
                t = datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp()
                ev.append((t, f"{name}: {json.dumps(e)[:200]}"))
    err = cfg.get("devcloud_log")
    if err and os.path.exists(err):
        for line in open(err, errors="replace"):
            if line.strip() and not line.startswith("devcloud: listening on"):
                ev.append((None, f"devcloud output: {line.strip()[:200]}"))
    return ev


def tunnel_restarts(cfg):
    path = os.path.join(cfg["devcloud_state"], "tunnel.jsonl")
    out = []
    for line in open(path) if os.path.exists(path) else []:
        e = json.loads(line)
        if e.get("event") == "session-end":
            out.append(datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp())
    return out


def renewals(cfg, t_from, t_to):
    path = os.path.join(cfg["devcloud_state"], "issued.jsonl")
    out = []
    for line in open(path):
        e = json.loads(line)
        t = datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp()
        if t_from <= t <= t_to:
            out.append(e)
    return out


def evaluate(soak):
    cfg, S = soak.cfg, soak.samples
    checks = []

    def check(name, passed, text):
        checks.append({"check": name, "passed": bool(passed), "text": text})

    load = [s for s in S if s["phase"] == "load"]
    base = [s for s in S if s["phase"] == "baseline"]
    cool = [s for s in S if s["phase"] == "cooldown"]
    D, W = cfg["duration"], cfg["warmup"]
    M = min(60, (D - W) / 2)

    # Failures, each set against the peers' own logged faults (within 2 s).
    ev = peer_evidence(cfg)
    timed = [t for t, _ in ev if t is not None]
    # The agent restarts its tunnel client at every renewal (the renewal
    # stores the RDC address, which restarts it): the session ends and a new
    # one logs in. Cloud users in flight then, or arriving before the new
    # session has registered its proxies, fail; these are counted apart.
    restarts = tunnel_restarts(cfg)
    for f in soak.failures:
        near = [t for t in timed if abs(t - f["time"]) <= 2]
        if near:
            f["blame"] = "peer"
        elif f["kind"] == "tunnel" and any(-1 <= f["time"] - t <= cfg["restart_window"] for t in restarts):
            f["blame"] = "restart"
        else:
            f["blame"] = "agent"
    by_kind = {k: {"ok": v["ok"], "fail": v["fail"],
                   "agent": sum(1 for f in soak.failures if f["kind"] == k and f["blame"] == "agent"),
                   "peer": sum(1 for f in soak.failures if f["kind"] == k and f["blame"] == "peer"),
                   "restart": sum(1 for f in soak.failures if f["kind"] == k and f["blame"] == "restart")}
               for k, v in soak.stats.items()}
    agent_fails = sum(v["agent"] for v in by_kind.values())
    if cfg.get("strict_tunnel"):
        agent_fails += sum(v["restart"] for v in by_kind.values())
    check("failures", agent_fails == 0,
          "; ".join(f"{k} {v['ok']} ok, {v['fail']} failed ({v['agent']} agent, {v['peer']} peer"
                    + (f", {v['restart']} at a tunnel restart" if v["restart"] else "") + ")"
                    for k, v in by_kind.items()))
    in_load = [t for t in restarts if soak.t0 <= t <= soak.t0 + D]
    check("tunnel restarts", True,
          f"{len(in_load)} tunnel sessions ended and logged in again during the load (one per renewal); "
          f"{sum(v['restart'] for v in by_kind.values())} cloud users failed at them"
          + (" (counted as failures: STRICT_TUNNEL)" if cfg.get("strict_tunnel") else " (not counted; STRICT_TUNNEL=1 counts them)"))
    wanted = {"forward": cfg["rate"], "connect": cfg["connects"], "sse": cfg["sse_streams"],
              "tunnel": cfg["tunnel_users"]}
    for k, n in wanted.items():
        if n:
            check(f"{k} traffic ran", by_kind[k]["ok"] > 0, f"{by_kind[k]['ok']} {k} operations succeeded")

    # Resident memory flat after the warm-up.
    first = [s["rss_kib"] for s in load if W <= s["t"] < W + M]
    last = [s["rss_kib"] for s in load if D - M <= s["t"] < D]
    r1, r2 = median(first), median(last)
    drift = (r2 - r1) / r1 * 100 if first and last else float("nan")
    check("rss flat", first and last and abs(drift) <= 5,
          f"median VmRSS {r1 / 1024:.2f} MiB in [{W:.0f} s, {W + M:.0f} s) and {r2 / 1024:.2f} MiB in "
          f"[{D - M:.0f} s, {D:.0f} s): {drift:+.2f}% (limit 5%)")

    # Descriptors back to the baseline.
    window = cfg["fd_window"]
    b = min(s["fds"] for s in base[-window:]) if base else None
    a = min(s["fds"] for s in cool[-window:]) if cool else None
    settled = next((s["time"] - soak.load_end for s in cool if s["fds"] <= b), None) if b is not None else None
    check("descriptors released", b is not None and a is not None and a <= b,
          f"baseline {b} (least of the last {window} idle samples before the load), peak {max(s['fds'] for s in load)} "
          f"under load, {a} at the end ({cfg['cooldown']} s after the load; least of the last {window} samples); "
          + (f"first back at the baseline {settled:.1f} s after the load" if settled is not None else "never back"))
    echo_left = cool[-1]["echo_open"] if cool else {}
    check("targets released", cool and not any(echo_left.values()),
          f"connections still open at the local echo services at the end: {echo_left}")
    rb = [s["routines"] for s in base[-window:] if s["routines"] is not None]
    ra = [s["routines"] for s in cool[-window:] if s["routines"] is not None]
    check("tasks released", rb and ra and min(ra) <= min(rb),
          f"live tasks (routines) {min(rb) if rb else '?'} before, {min(ra) if ra else '?'} after")

    # Renewals: one every half validity.
    ren = renewals(cfg, soak.t0, soak.t0 + D)
    kinds = {}
    for e in ren:
        kinds[e["kind"]] = kinds.get(e["kind"], 0) + 1
    n_renew = kinds.get("renew", 0)
    # devcloud dates a certificate one second back and the agent checks
    # every second: a renewal comes every RENEW_EVERY - 0.5 s or so.
    expect = D / (cfg["renew_every"] - 0.5)
    froms = sorted({s["cert_valid_from"] for s in load if s["cert_valid_from"]})
    cert_err = max((s["cert_errors"] or 0) for s in S)
    check("renewals", expect * 0.85 - 1 <= n_renew <= expect * 1.1 + 1 and kinds.get("register", 0) == 0
          and cert_err == 0,
          f"{n_renew} renewals during the load (expected about {expect:.0f}), {kinds.get('register', 0)} "
          f"registrations, {len(froms)} certificates seen in /metrics, certErrorCount at most {cert_err:.0f}")
    check("agent alive", not soak.agent_gone, "the agent ran to the end" if not soak.agent_gone else "the agent died")

    tick0 = load[0]["cpu_ticks"] if load else 0
    tick1 = load[-1]["cpu_ticks"] if load else 0
    summary = {
        "config": {k: v for k, v in cfg.items() if not k.endswith("_pid")},
        "load_start": soak.t0, "load_end": soak.load_end,
        "by_kind": by_kind,
        "tunnel_restarts": len(in_load),
        "rss_kib": {"baseline": median([s["rss_kib"] for s in base[-window:]]), "first_window": r1,
                    "last_window": r2, "drift_pct": drift, "end": cool[-1]["rss_kib"] if cool else None,
                    "max": max(s["rss_kib"] for s in S)},
        "fds": {"baseline": b, "peak": max((s["fds"] for s in load), default=None), "end": a,
                "settled_s": settled},
        "renewals": n_renew, "certificates_seen": len(froms),
        "agent_cpu_s": (tick1 - tick0) / TICK,
        "cpu_pct_median": median([s["cpu_pct"] for s in load]),
        "load1": {"start": load[0]["load1"] if load else None, "max": max((s["load1"] for s in load), default=None),
                  "median": median([s["load1"] for s in load])},
        "echo_errors": len(soak.echo_errors),
        "peer_evidence": [t for _, t in ev][:50],
        "checks": checks,
    }
    return summary


def main():
    cfg = json.load(open(sys.argv[1]))
    soak = Soak(cfg)
    try:
        asyncio.run(soak.run())
    finally:
        out = cfg["out"]
        with open(os.path.join(out, "samples.jsonl"), "w") as f:
            for s in soak.samples:
                f.write(json.dumps(s) + "\n")
        with open(os.path.join(out, "failures.jsonl"), "w") as f:
            for x in soak.failures:
                f.write(json.dumps(x) + "\n")
    summary = evaluate(soak)
    with open(os.path.join(cfg["out"], "failures.jsonl"), "w") as f:
        for x in soak.failures:
            f.write(json.dumps(x) + "\n")
    json.dump(summary, open(os.path.join(cfg["out"], "summary.json"), "w"), indent=1)
    for f in soak.failures[:20]:
        print(f"  failure t={f['t']}s {f['kind']} ({f['blame']}): {f['detail']}")
    for e in summary["peer_evidence"][:10]:
        print(f"  peer: {e}")
    failed = 0
    for c in summary["checks"]:
        print(f"{'PASS' if c['passed'] else 'FAIL'} {c['check']}: {c['text']}")
        failed += not c["passed"]
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
