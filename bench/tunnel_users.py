#!/usr/bin/env python3
"""Cloud users for bench/tunnel.sh: connections to the tunnel server's user
port ("CONNECT <proxy>:80"), relayed by the tunnel client to a local echo
service. CPU (utime + stime) and resident size of the listed processes come
from /proc.

  tunnel_users.py latency USER_PORT ECHO_PORT PROXY N PIDS
  tunnel_users.py hold    USER_PORT PROXY N PIDS
  tunnel_users.py bulk    USER_PORT PROXY BYTES OTHERS PIDS

PIDS is "name=pid,name=pid" (the agent first). bulk exits with status 1 on
any mismatch.
"""
import asyncio
import hashlib
import os
import socket
import statistics
import sys
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return cpu, rss


def parse_pids(s):
    return [tuple(p.split("=")) for p in s.split(",")]


def samples(pids):
    return {name: sample(pid) for name, pid in pids}


async def open_user(port, proxy):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(f"CONNECT {proxy}:80 HTTP/1.1\r\nHost: {proxy}:80\r\n\r\n".encode())
    head = await r.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"user answered {head[:40]!r}")
    return r, w


async def echo_byte(r, w, b=b"x"):
    w.write(b)
    got = await r.readexactly(len(b))
    if got != b:
        raise RuntimeError("echo mismatch")


async def latency(user_port, echo_port, proxy, n, pids):
    tun, direct = [], []
    c0 = samples(pids)
    t_tun = 0.0
    for i in range(n):
        t0 = time.perf_counter()
        r, w = await open_user(user_port, proxy)
        await echo_byte(r, w)
        tun.append(time.perf_counter() - t0)
        w.close()
        t0 = time.perf_counter()
        r, w = await asyncio.open_connection("127.0.0.1", echo_port)
        await echo_byte(r, w)
        direct.append(time.perf_counter() - t0)
        w.close()
    c1 = samples(pids)
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(p * len(xs)))] * 1e3
    print(f"latency n={n} tunnel_ms median={q(tun, .5):.2f} p90={q(tun, .9):.2f} "
          f"direct_ms median={q(direct, .5):.3f} p90={q(direct, .9):.3f} "
          f"beyond_direct_ms={q(tun, .5) - q(direct, .5):.2f}")
    # The direct connections cost the agent and devcloud nothing.
    print("latency cpu_ms_per_connection " + " ".join(
        f"{name}={(c1[name][0] - c0[name][0]) * 1e3 / n:.3f}" for name, _ in pids))


async def hold(user_port, proxy, n, pids):
    s0 = samples(pids)
    sem = asyncio.Semaphore(100)  # set-ups in flight at once

    async def one():
        async with sem:
            r, w = await open_user(user_port, proxy)
            await echo_byte(r, w)
            return r, w

    t0 = time.perf_counter()
    conns = await asyncio.gather(*(one() for _ in range(n)))
    secs = time.perf_counter() - t0
    await asyncio.sleep(1)
    s1 = samples(pids)
    # Every connection still relays.
    await asyncio.gather(*(echo_byte(r, w, b"y") for r, w in conns))
    print(f"hold n={n} setup_seconds={secs:.2f} " + " ".join(
        f"{name}_rss_kib={s0[name][1]}->{s1[name][1]} {name}_kib_per_conn={(s1[name][1] - s0[name][1]) / n:.2f} "
        f"{name}_cpu_ms_per_conn={(s1[name][0] - s0[name][0]) * 1e3 / n:.3f}" for name, _ in pids))
    for _, w in conns:
        w.close()
    await asyncio.sleep(0.5)


def connect_user(port, proxy):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(f"CONNECT {proxy}:80 HTTP/1.1\r\nHost: {proxy}:80\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(1)
        if not d:
            raise RuntimeError("closed before the answer")
        head += d
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"user answered {head[:40]!r}")
    return s


def bulk(user_port, proxy, total, others, pids):
    block = bytearray(os.urandom(1 << 20))
    stop = threading.Event()
    counts = {"ok": 0, "bad": 0}
    lock = threading.Lock()
    errors = []

    def other(k):
        payload = os.urandom(1000)
        while not stop.is_set():
            try:
                s = connect_user(user_port, proxy)
                s.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    d = s.recv(len(payload) - len(got))
                    if not d:
                        break
                    got += d
                s.close()
                with lock:
                    counts["ok" if got == payload else "bad"] += 1
            except Exception as e:  # counted and shown; the run fails
                with lock:
                    counts["bad"] += 1
                    errors.append(str(e))
                time.sleep(0.1)

    threads = [threading.Thread(target=other, args=(k,), daemon=True) for k in range(others)]
    for t in threads:
        t.start()
    s = connect_user(user_port, proxy)
    s.settimeout(120)
    sent_hash, got_hash = hashlib.sha256(), hashlib.sha256()
    s0 = samples(pids)
    t0 = time.perf_counter()

    def writer():
        left, i = total, 0
        while left > 0:
            block[:8] = i.to_bytes(8, "big")
            chunk = memoryview(block)[:min(left, len(block))]
            sent_hash.update(chunk)
            s.sendall(chunk)
            left -= len(chunk)
            i += 1

    wt = threading.Thread(target=writer)
    wt.start()
    buf = bytearray(1 << 20)
    got = 0
    while got < total:
        n = s.recv_into(buf)
        if n == 0:
            break
        got_hash.update(memoryview(buf)[:n])
        got += n
    wt.join()
    secs = time.perf_counter() - t0
    s1 = samples(pids)
    stop.set()
    for t in threads:
        t.join(timeout=70)
    s.close()
    gib = total / (1 << 30)
    print(f"bulk bytes={total} echoed={got} seconds={secs:.2f} MiBps={total / secs / (1 << 20):.1f} "
          f"others={others} other_connections_ok={counts['ok']} bad={counts['bad']} " + " ".join(
              f"{name}_cpu_s_per_GiB={(s1[name][0] - s0[name][0]) / gib:.3f}" for name, _ in pids))
    if errors:
        print("other users' errors (first 5): " + "; ".join(errors[:5]))
    if got != total or sent_hash.digest() != got_hash.digest():
        print(f"CHECKSUM MISMATCH: {got} of {total} bytes came back, sha256 sent {sent_hash.hexdigest()} "
              f"received {got_hash.hexdigest()}", file=sys.stderr)
        sys.exit(1)
    print(f"bulk checksum ok sha256={got_hash.hexdigest()}")
    if counts["bad"]:
        print(f"{counts['bad']} other users failed", file=sys.stderr)
        sys.exit(1)


def main():
    a = sys.argv[1:]
    if a[0] == "latency":
        asyncio.run(latency(int(a[1]), int(a[2]), a[3], int(a[4]), parse_pids(a[5])))
    elif a[0] == "hold":
        asyncio.run(hold(int(a[1]), a[2], int(a[3]), parse_pids(a[4])))
    elif a[0] == "bulk":
        bulk(int(a[1]), a[2], int(a[3]), int(a[4]), parse_pids(a[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
