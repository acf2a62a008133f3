#!/usr/bin/env bash
# Idle CONNECT tunnels: opens N tunnels (default 5,000) through the agent to
# a local target that accepts and holds connections, then reads the agent's
# resident memory. Goal: at most 40 KiB per tunnel.
source "$(dirname "$0")/lib.sh"
need python3 nginx openssl
N=${N:-5000}
ulimit -n "$(ulimit -Hn)"  # both ends of every tunnel are descriptors
make_certs
start_upstream
start_agent
sleep 0.5
python3 - "$AGENT_PORT" "$AGENT_PID" "$N" <<'PY'
import asyncio, sys, time
port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

held = []
async def hold(reader, writer):
    held.append(writer)

async def main():
    target = await asyncio.start_server(hold, "127.0.0.1", 0, backlog=4096)
    tport = target.sockets[0].getsockname()[1]
    before = rss_kib()
    conns = []
    sem = asyncio.Semaphore(200)
    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(f"CONNECT 127.0.0.1:{tport} HTTP/1.1\r\nHost: 127.0.0.1:{tport}\r\n\r\n".encode())
            await w.drain()
            line = await asyncio.wait_for(r.readline(), 10)
            if b" 200" not in line:
                raise RuntimeError(line)
            await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10) if not line.endswith(b"\r\n\r\n") else None
            conns.append((r, w))
    t0 = time.time()
    await asyncio.gather(*(one() for _ in range(n)))
    await asyncio.sleep(2)
    after = rss_kib()
    per = (after - before) / n
    print(f"tunnels {n} opened in {time.time()-t0:.1f}s; agent RSS {before} KiB -> {after} KiB; "
          f"{per:.1f} KiB per tunnel (goal <= 40)")
    for r, w in conns:
        w.close()
asyncio.run(main())
PY
