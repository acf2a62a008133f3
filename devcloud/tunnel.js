'use strict';
// The tunnel server stand-in. Its transport is built on implementations the
// agent shares nothing with: Node's tls (the client certificate checked
// against devcloud's CA), the ws package on "/~!zavo" and yamux-js as the
// server side of the multiplexer. On top of it: the message framing (type
// byte, 8-byte big-endian length, JSON body), the control stream's
// AES-128-CFB cipher, logins, proxy registration, and a user port on which
// "CONNECT <proxy name>:<port>" reaches the proxy's local service through a
// work connection.

const fs = require('fs');
const path = require('path');
const net = require('net');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer, createWebSocketStream } = require('ws');
const { Server: YamuxServer, Stream: YamuxStream } = require('yamux-js');

// yamux-js 0.2.0 compares the flags of a closing frame with SYN instead of
// FIN, so a peer's half-close never ends the stream's readable side; end it
// here so that a relayed user sees the work connection close.
// For the same reason a stream never leaves the session's table, which
// counts every stream ever opened against its backlog (so after that many
// work connections every new one is reset): follow the close handshake here,
// and close a stream that is destroyed locally (relay ends destroy both sides).
const { STREAM_STATES: ST } = require('yamux-js/lib/constants');
const processFlags = YamuxStream.prototype.processFlags;
YamuxStream.prototype.processFlags = function (flags) {
  processFlags.call(this, flags);
  if (!(flags & 0x4)) return;
  if (!this.readableEnded) this.push(null);
  if (this.state === ST.LocalClose) {
    this.state = ST.Closed;
    this.session.closeStream(this.id);
  } else if (this.state === ST.SYNSent || this.state === ST.SYNReceived || this.state === ST.Established) {
    this.state = ST.RemoteClose;
  }
};
YamuxStream.prototype._destroy = function (err, cb) {
  if (this.state !== ST.Closed && this.state !== ST.Reset && this.state !== ST.LocalClose) {
    try { this.close(); } catch (e) { /* the session is gone */ }
  }
  cb(err);
};

// yamux-js 0.2.0 opens a stream on a SYN frame and drops the window delta
// the frame carries. A client that raises its receive window with the SYN
// (as Go's yamux does) then waits for updates that are only due once more
// than the initial 256 KiB has arrived, and the stream stalls. Credit the
// delta here.
const YamuxSession = require('yamux-js/lib/session').Session;
const handleStreamMessage = YamuxSession.prototype.handleStreamMessage;
YamuxSession.prototype.handleStreamMessage = function (hdr, packet, encoding) {
  const r = handleStreamMessage.call(this, hdr, packet, encoding);
  if (hdr.flags === 0x1 && hdr.type === 0x1 && hdr.length > 0) {
    const stream = this.streams.get(hdr.streamID);
    if (stream) stream.sendWindow += hdr.length;
  }
  return r;
};

const HOST = '127.0.0.1';
const WS_PATH = '/~!zavo';
// The stream cipher's key derivation salt; the client uses the same bytes.
const CRYPTO_SALT = 'tvz';
const MAX_MSG = 10240;
const KNOWN_TYPES = new Set('o1p2cwrsv3h4uinm56'.split(''));
const T = { Login: 'o', LoginResp: '1', NewProxy: 'p', NewProxyResp: '2', CloseProxy: 'c', NewWorkConn: 'w',
  ReqWorkConn: 'r', StartWorkConn: 's', Ping: 'h', Pong: '4' };
const WORK_CONN_WAIT_MS = 10000;

function encodeFrame(type, body) {
  const json = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const hdr = Buffer.alloc(9);
  hdr.write(type, 0, 'latin1');
  hdr.writeBigInt64BE(BigInt(json.length), 1);
  return Buffer.concat([hdr, json]);
}

function deriveKey(token) {
  return crypto.pbkdf2Sync(Buffer.from(token, 'utf8'), Buffer.from(CRYPTO_SALT), 64, 16, 'sha1');
}

// Reads frames from a stream; after setDecrypt every byte that arrives (and
// what is still unread) is ciphertext: a 16-byte vector, then AES-128-CFB.
class FrameReader {
  constructor(stream) {
    this.stream = stream;
    this.buf = Buffer.alloc(0);
    this.waiter = null;
    this.ended = null;
    this.decipher = null;
    this.cipherIn = null;  // ciphertext before the vector is complete
    this.onData = (d) => this.push(d);
    stream.on('data', this.onData);
    stream.on('end', () => this.end(new Error('EOF')));
    stream.on('error', (e) => this.end(e));
    stream.on('close', () => this.end(new Error('closed')));
  }

  push(d) {
    if (this.cipherIn !== null) {
      this.cipherIn = Buffer.concat([this.cipherIn, d]);
      if (!this.decipher) {
        if (this.cipherIn.length < 16) return;
        this.decipher = crypto.createDecipheriv('aes-128-cfb', this.key, this.cipherIn.subarray(0, 16));
        this.cipherIn = this.cipherIn.subarray(16);
      }
      d = this.decipher.update(this.cipherIn);
      this.cipherIn = Buffer.alloc(0);
    }
    this.buf = Buffer.concat([this.buf, d]);
    this.wake();
  }

  setDecrypt(key) {
    this.key = key;
    const rest = this.buf;
    this.buf = Buffer.alloc(0);
    this.cipherIn = Buffer.alloc(0);
    if (rest.length) this.push(rest);
  }

  end(e) {
    if (!this.ended) this.ended = e;
    this.wake();
  }

  wake() {
    const w = this.waiter;
    this.waiter = null;
    if (w) w();
  }

  // The next message: {type, raw, body}; throws on a bad frame or the end.
  async next() {
    for (;;) {
      if (this.buf.length >= 9) {
        const type = String.fromCharCode(this.buf[0]);
        if (!KNOWN_TYPES.has(type)) throw new Error('message type error');
        const len = this.buf.readBigInt64BE(1);
        if (len > BigInt(MAX_MSG)) throw new Error('message length exceed the limit');
        if (len < 0n) throw new Error('message length error');
        const n = Number(len);
        if (this.buf.length >= 9 + n) {
          const raw = this.buf.subarray(9, 9 + n).toString('utf8');
          this.buf = this.buf.subarray(9 + n);
          let body;
          try {
            body = JSON.parse(raw);
          } catch (e) {
            throw new Error(`bad message body: ${e.message}`);
          }
          return { type, raw, body };
        }
      }
      if (this.ended) throw this.ended;
      await new Promise((resolve) => { this.waiter = resolve; });
    }
  }

  // Stops reading frames; returns the bytes read past the last frame.
  detach() {
    this.stream.pause();
    this.stream.off('data', this.onData);
    const rest = this.buf;
    this.buf = Buffer.alloc(0);
    return rest;
  }
}

// Keys of the client's messages are matched without regard to case.
function field(body, name) {
  if (body === null || typeof body !== 'object') return undefined;
  for (const [k, v] of Object.entries(body)) if (k.toLowerCase() === name) return v;
  return undefined;
}

class TunnelServer {
  constructor({ pki, state, log }) {
    this.pki = pki;
    this.logFile = path.join(state, 'tunnel.jsonl');
    this.log = log || ((m) => process.stderr.write(`devcloud tunnel: ${m}\n`));
    this.settings = TunnelServer.defaults();
    this.sessions = new Set();  // logged-in control sessions
    this.sockets = new Set();   // physical connections
    this.proxies = new Map();   // name -> session (accepted proxies)
    this.users = new Set();
    this.ports = {};
    this.nextRunId = 1;
    this.counters = { logins: 0, workConns: 0, users: 0 };
  }

  static defaults() {
    return {
      token: '',
      loginMode: 'answer',   // 'answer' | 'silent' (never answers) | 'garbage'
      loginError: '',        // non-empty: every login is refused with it
      newProxy: 'accept',    // 'accept' | 'refuse' | 'silent'
      refuseText: 'proxy refused by devcloud',
      maxStreamWindow: 6 * 1024 * 1024,
      keepAlive: true,
    };
  }

  record(entry) {
    try {
      fs.appendFileSync(this.logFile, JSON.stringify({ time: new Date().toISOString(), ...entry }) + '\n');
    } catch (e) {
      this.log(`cannot write ${this.logFile}: ${e.message}`);
    }
  }

  async listen(port, userPort) {
    const server = https.createServer({
      key: fs.readFileSync(this.pki.serverKey),
      cert: fs.readFileSync(this.pki.serverCert),
      ca: fs.readFileSync(this.pki.ca),
      requestCert: true,
      rejectUnauthorized: true,
    }, (req, res) => {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
    });
    this.wss = new WebSocketServer({ noServer: true, skipUTF8Validation: true, perMessageDeflate: false });
    server.on('secureConnection', (sock) => this.track(sock));
    server.on('tlsClientError', (err) => this.record({ event: 'tls-error', error: err.code || err.message }));
    server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.server = server;
    await listenOn(server, port);
    this.ports.tunnel = server.address().port;

    this.userServer = net.createServer((sock) => this.onUser(sock));
    await listenOn(this.userServer, userPort);
    this.ports.tunnelUser = this.userServer.address().port;
  }

  // Also serves the tunnel on another HTTPS server (the RDC listener, as the
  // cloud does: one host for its API and its tunnel). That server does not
  // insist on a client certificate, so the upgrade does.
  serveOn(server) {
    server.on('upgrade', (req, socket, head) => {
      if (!socket.authorized) {
        this.record({ event: 'upgrade-refused', url: req.url, error: socket.authorizationError || 'no client certificate' });
        socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      this.track(socket);
      this.onUpgrade(req, socket, head);
    });
  }

  track(sock) {
    if (this.sockets.has(sock)) return;
    this.sockets.add(sock);
    sock.on('close', () => this.sockets.delete(sock));
  }

  onUpgrade(req, socket, head) {
    this.record({ event: 'upgrade', url: req.url, localPort: socket.localPort, headers: pairs(req.rawHeaders),
      clientCert: socket.getPeerCertificate ? (socket.getPeerCertificate().subject || null) : null });
    if (req.url !== WS_PATH) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onWebSocket(ws, socket));
  }

  onWebSocket(ws, socket) {
    const duplex = createWebSocketStream(ws);
    const phys = { socket, ws, sessions: new Set() };
    const mux = new YamuxServer((stream) => this.onStream(phys, stream).catch((e) => {
      this.log(`stream: ${e.message}`);
      stream.destroy();
    }), {
      enableKeepAlive: this.settings.keepAlive,
      maxStreamWindowSize: this.settings.maxStreamWindow,
      // yamux-js resets every stream beyond this many open at once (its
      // default is 256); a tunnel server carries many more work connections.
      acceptBacklog: 4096,
      logger: () => {},
    });
    phys.mux = mux;
    duplex.on('error', () => {});
    mux.on('error', (e) => {
      this.record({ event: 'mux-error', error: e.message });
      socket.destroy();
    });
    duplex.pipe(mux).pipe(duplex);
    ws.on('close', (code) => {
      this.record({ event: 'ws-close', code });
      try { mux.close(); } catch (e) { /* already closed */ }
      for (const s of phys.sessions) this.endSession(s);
    });
  }

  async onStream(phys, stream) {
    stream.on('error', () => {});
    const reader = new FrameReader(stream);
    const first = await reader.next();
    if (first.type === T.Login) return this.onLogin(phys, stream, reader, first);
    if (first.type === T.NewWorkConn) return this.onWorkConn(stream, reader, first);
    this.record({ event: 'unexpected-first-message', type: first.type });
    stream.destroy();
  }

  async onLogin(phys, stream, reader, login) {
    this.counters.logins++;
    const s = this.settings;
    const previous = field(login.body, 'run_id') || '';
    this.record({ event: 'login', raw: login.raw, runId: previous });
    if (s.loginMode === 'silent') return;  // the client's deadline ends it
    if (s.loginMode === 'garbage') {
      stream.write(Buffer.from('this is no frame at all'));
      return;
    }
    const ts = field(login.body, 'timestamp');
    const expect = crypto.createHash('md5').update(s.token + String(ts)).digest('hex');
    let error = s.loginError;
    if (!error && field(login.body, 'privilege_key') !== expect) error = 'token in login doesn\'t match token from configuration';
    if (error) {
      stream.write(encodeFrame(T.LoginResp, { version: '0.69.1', error }));
      stream.end();
      return;
    }
    const runId = previous || `devcloud-${process.pid}-${this.nextRunId++}`;
    stream.write(encodeFrame(T.LoginResp, { version: '0.69.1', run_id: runId }));

    const key = deriveKey(s.token);
    reader.setDecrypt(key);
    const iv = crypto.randomBytes(16);
    const cipher = crypto.createCipheriv('aes-128-cfb', key, iv);
    let ivSent = false;
    const session = {
      runId, phys, stream, proxies: new Set(), waitingUsers: [],
      send: (type, body) => {
        const frame = cipher.update(encodeFrame(type, body));
        if (!ivSent) {
          ivSent = true;
          stream.write(Buffer.concat([iv, frame]));
        } else {
          stream.write(frame);
        }
      },
    };
    phys.sessions.add(session);
    this.sessions.add(session);
    stream.on('close', () => this.endSession(session));
    try {
      for (;;) {
        const m = await reader.next();
        this.onControlMessage(session, m);
      }
    } catch (e) {
      this.record({ event: 'control-end', runId, error: e.message });
      this.endSession(session);
      stream.destroy();
    }
  }

  onControlMessage(session, m) {
    switch (m.type) {
      case T.NewProxy: {
        const name = field(m.body, 'proxy_name') || '';
        const mode = this.settings.newProxy;
        this.record({ event: 'new-proxy', runId: session.runId, raw: m.raw, answer: mode });
        if (mode === 'silent') return;
        if (mode === 'refuse') {
          session.send(T.NewProxyResp, { proxy_name: name, error: this.settings.refuseText });
          return;
        }
        const old = this.proxies.get(name);
        if (old && old !== session) old.proxies.delete(name);
        this.proxies.set(name, session);
        session.proxies.add(name);
        session.send(T.NewProxyResp, { proxy_name: name, remote_addr: `:${this.ports.tunnelUser}` });
        return;
      }
      case T.CloseProxy: {
        const name = field(m.body, 'proxy_name') || '';
        this.record({ event: 'close-proxy', runId: session.runId, raw: m.raw });
        if (this.proxies.get(name) === session) this.proxies.delete(name);
        session.proxies.delete(name);
        return;
      }
      case T.Ping:
        session.send(T.Pong, {});
        return;
      default:
        this.record({ event: 'control-message', runId: session.runId, type: m.type, raw: m.raw });
    }
  }

  endSession(session) {
    if (!this.sessions.delete(session)) return;
    session.phys.sessions.delete(session);
    for (const name of session.proxies) if (this.proxies.get(name) === session) this.proxies.delete(name);
    for (const u of session.waitingUsers) u.fail('502 Bad Gateway');
    session.waitingUsers = [];
    this.record({ event: 'session-end', runId: session.runId });
  }

  onWorkConn(stream, reader, first) {
    this.counters.workConns++;
    const runId = field(first.body, 'run_id') || '';
    // After a re-login with the same run ID the old session may linger until
    // its connection is noticed dead: take the one with a waiting user.
    const same = [...this.sessions].filter((s) => s.runId === runId);
    const session = same.find((s) => s.waitingUsers.length > 0) || same[same.length - 1];
    const user = session && session.waitingUsers.shift();
    if (!user) {
      this.record({ event: 'work-conn-unused', runId, raw: first.raw });
      stream.end();
      return;
    }
    clearTimeout(user.timer);
    const name = this.settings.startWorkConnName || user.proxy;
    stream.write(encodeFrame(T.StartWorkConn, {
      proxy_name: name, src_addr: user.sock.remoteAddress, dst_addr: HOST,
      src_port: user.sock.remotePort, dst_port: this.ports.tunnelUser,
    }));
    const rest = reader.detach();
    user.sock.write('HTTP/1.1 200 Connection established\r\n\r\n');
    if (rest.length) user.sock.write(rest);
    if (user.rest.length) stream.write(user.rest);
    relay(user.sock, stream);
  }

  // A cloud user: "CONNECT <proxy name>:<port> HTTP/1.1", then raw bytes.
  onUser(sock) {
    this.counters.users++;
    this.users.add(sock);
    sock.on('close', () => this.users.delete(sock));
    sock.on('error', () => {});
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 8192) sock.destroy();
        return;
      }
      sock.off('data', onData);
      sock.pause();
      const line = head.subarray(0, head.indexOf('\r\n')).toString('latin1');
      const rest = head.subarray(end + 4);
      const m = /^CONNECT ([^\s:]+):(\d+) HTTP\/1\.[01]$/.exec(line);
      const fail = (status) => {
        if (!sock.destroyed) sock.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\n\r\n`);
      };
      if (!m) return fail('400 Bad Request');
      const session = this.proxies.get(m[1]);
      if (!session) return fail('404 Not Found');
      const user = { sock, proxy: m[1], rest, fail };
      user.timer = setTimeout(() => {
        const i = session.waitingUsers.indexOf(user);
        if (i >= 0) session.waitingUsers.splice(i, 1);
        fail('504 Gateway Timeout');
      }, WORK_CONN_WAIT_MS);
      session.waitingUsers.push(user);
      session.send(T.ReqWorkConn, {});
    };
    sock.on('data', onData);
  }

  // Control documents (POST /tunnel on the control listener).
  control(doc) {
    if (typeof doc !== 'object' || doc === null || Array.isArray(doc)) throw new Error('expected a JSON object');
    const known = ['reset', 'token', 'loginMode', 'loginError', 'newProxy', 'refuseText', 'cut', 'stall',
      'send', 'startWorkConnName', 'maxStreamWindow', 'keepAlive'];
    for (const k of Object.keys(doc)) if (!known.includes(k)) throw new Error(`unknown key ${JSON.stringify(k)}`);
    if (doc.loginMode !== undefined && !['answer', 'silent', 'garbage'].includes(doc.loginMode)) {
      throw new Error('loginMode must be "answer", "silent" or "garbage"');
    }
    if (doc.newProxy !== undefined && !['accept', 'refuse', 'silent'].includes(doc.newProxy)) {
      throw new Error('newProxy must be "accept", "refuse" or "silent"');
    }
    if (doc.send !== undefined && !Array.isArray(doc.send)) throw new Error('send must be a list');
    for (const m of doc.send || []) {
      if (typeof m !== 'object' || typeof m.type !== 'string' || m.type.length !== 1) {
        throw new Error('send: each entry needs a one-letter type');
      }
    }
    if (doc.reset) this.settings = TunnelServer.defaults();
    for (const k of ['token', 'loginMode', 'loginError', 'newProxy', 'refuseText', 'startWorkConnName',
      'maxStreamWindow', 'keepAlive']) {
      if (doc[k] !== undefined) this.settings[k] = doc[k];
    }
    // Raw messages for every control session (a flood of ReqWorkConn, a
    // NewProxyResp for a name never sent, ...): {type, body, times}.
    for (const m of doc.send || []) {
      for (const s of this.sessions) for (let i = 0; i < (m.times || 1); i++) s.send(m.type, m.body ?? {});
    }
    if (doc.cut) {
      this.record({ event: 'cut', connections: this.sockets.size });
      for (const sock of this.sockets) sock.destroy();
    }
    if (doc.stall) {
      // Stop reading and writing: the client's keep-alive has to notice.
      this.record({ event: 'stall', connections: this.sockets.size });
      for (const sock of this.sockets) {
        sock.pause();
        sock.write = () => true;
      }
    }
    return this.describe();
  }

  describe() {
    return {
      ports: this.ports,
      settings: this.settings,
      sessions: [...this.sessions].map((s) => ({ runId: s.runId, proxies: [...s.proxies] })),
      proxies: [...this.proxies.keys()],
      connections: this.sockets.size,
      users: this.users.size,
      counters: this.counters,
    };
  }

  stop() {
    if (this.server) this.server.close();
    if (this.userServer) this.userServer.close();
    for (const s of this.sockets) s.destroy();
    for (const u of this.users) u.destroy();
  }
}

function relay(a, b) {
  a.pipe(b);
  b.pipe(a);
  const done = () => { a.destroy(); b.destroy(); };
  a.on('close', done);
  b.on('close', done);
  a.on('error', done);
  b.on('error', done);
  a.resume();
  b.resume();
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i + 1 < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

function listenOn(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port || 0, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

module.exports = { TunnelServer, encodeFrame, deriveKey, FrameReader, CRYPTO_SALT, WS_PATH };
