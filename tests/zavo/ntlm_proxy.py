#!/usr/bin/python3
"""A small NTLM-challenging HTTP proxy for the dialer's tests.

Answers a CONNECT that carries an NTLM negotiate message with 407 and a
challenge, checks the NTLMv2 response of the authenticate message with
python3-ntlm-auth (independently of the agent's code), and on success
answers 200 and relays bytes to the target. Prints its port on the first
line of standard output; writes what it saw to the file named by argv[3].

usage: ntlm_proxy.py USER PASSWORD LOGFILE
"""
import os
import sys
import tempfile

# MD4, which NTLM needs, lives in OpenSSL's legacy provider.
_conf = tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False)
_conf.write("openssl_conf = init\n[init]\nproviders = prov\n[prov]\ndefault = d\nlegacy = l\n"
            "[d]\nactivate = 1\n[l]\nactivate = 1\n")
_conf.close()
os.environ["OPENSSL_CONF"] = _conf.name

import base64
import hashlib
import hmac
import socket
import struct
import threading

from ntlm_auth import compute_hash

USER, PASSWORD, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
SERVER_CHALLENGE = bytes.fromhex("0123456789abcdef")
# AV pairs: NetBIOS domain "Domain", computer "Server", end.
TARGET_INFO = (struct.pack("<HH", 2, 12) + "Domain".encode("utf-16-le") +
               struct.pack("<HH", 1, 12) + "Server".encode("utf-16-le") + struct.pack("<HH", 0, 0))


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


def challenge():
    flags = 0xA2898205
    payload_off = 48
    msg = b"NTLMSSP\0" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", 0, 0, payload_off)            # target name
    msg += struct.pack("<I", flags) + SERVER_CHALLENGE + b"\0" * 8
    msg += struct.pack("<HHI", len(TARGET_INFO), len(TARGET_INFO), payload_off)
    return msg + TARGET_INFO


def field(msg, at):
    ln, _, off = struct.unpack_from("<HHI", msg, at)
    return msg[off:off + ln]


def check_authenticate(msg):
    if msg[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", msg, 8)[0] != 3:
        return "not an authenticate message"
    nt = field(msg, 20)
    domain = field(msg, 28).decode("utf-16-le")
    user = field(msg, 36).decode("utf-16-le")
    if user != USER:
        return "user %r" % user
    key = compute_hash._ntowfv2(user, PASSWORD, domain)
    proof, blob = nt[:16], nt[16:]
    want = hmac.new(key, SERVER_CHALLENGE + blob, hashlib.md5).digest()
    if proof != want:
        return "bad NTProofStr"
    if TARGET_INFO not in blob:
        return "target info not echoed"
    return None


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn):
    buf = b""
    while True:
        head, buf = read_head(conn, buf)
        if head is None:
            conn.close()
            return
        lines = head.split("\r\n")
        log("REQUEST " + " | ".join(lines))
        target = lines[0].split(" ")[1]
        auth = [l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("proxy-authorization:")]
        if not auth or not auth[0].startswith("Negotiate "):
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
                         b"Content-Length: 0\r\n\r\n")
            continue
        raw = base64.b64decode(auth[0][10:])
        kind = struct.unpack_from("<I", raw, 8)[0]
        if kind == 1:
            log("NEGOTIATE flags=%08x len=%d" % (struct.unpack_from("<I", raw, 12)[0], len(raw)))
            body = b"auth needed"
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                         base64.b64encode(challenge()) + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            continue
        problem = check_authenticate(raw)
        log("AUTHENTICATE " + (problem or "ok"))
        if problem:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        host, port = target.rsplit(":", 1)
        up = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if buf:
            up.sendall(buf)
        threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
        pipe(conn, up)
        return


def main():
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print(ls.getsockname()[1], flush=True)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


main()
