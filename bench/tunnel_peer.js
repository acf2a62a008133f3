'use strict';
// The far side of bench/tunnel.sh's transport arms, built on the same
// third-party code as devcloud's tunnel server: Node's tls (client
// certificate required) for the plain arm, and tls + ws on "/~!zavo" +
// yamux-js for the tunnel arm. Both speak one tiny protocol per connection
// or stream: 'U' + 8-byte length: read that many bytes, answer one byte;
// 'D' + length: send that many bytes and end; 'E': echo everything; 'I':
// answer one byte and stay idle.
//   node bench/tunnel_peer.js CERT KEY CA   prints {"tls": port, "mux": port}
// With PACE_MIBS=N in the environment it also listens on a second plain TLS
// port ("paced" in the output) whose 'D' sends at no more than N MiB/s: every
// millisecond or so it writes what the rate allows since the transfer began.
// That gives a plain TLS arm as slow as the tunnel arm, to tell the cost of a
// slow sender (more, smaller reads and wake-ups per GiB) from the cost of the
// extra layers. PACE_TICK_MS=T (default 1) ticks every T ms instead, sending
// each tick's share at full speed: T=100 comes close to how yamux-js sends
// when it waits for window updates. Without PACE_MIBS nothing changes.
const fs = require('fs');
const path = require('path');
const tls = require('tls');
const https = require('https');

const devcloud = path.join(__dirname, '..', 'devcloud');
// Loads the yamux-js fixes devcloud's tunnel server applies.
require(path.join(devcloud, 'tunnel.js'));
const { WebSocketServer, createWebSocketStream } = require(path.join(devcloud, 'node_modules', 'ws'));
const { Server: YamuxServer } = require(path.join(devcloud, 'node_modules', 'yamux-js'));

const [cert, key, ca] = process.argv.slice(2).map((f) => fs.readFileSync(f));
const tlsOpts = { cert, key, ca, requestCert: true, rejectUnauthorized: true };
const CHUNK = Buffer.alloc(256 * 1024, 'y');

const PACE = Number(process.env.PACE_MIBS || 0) * 1024 * 1024; // bytes per second
const PACE_TICK_MS = Number(process.env.PACE_TICK_MS || 1);

function serve(stream, pace = 0) {
  stream.on('error', () => {});
  let head = Buffer.alloc(0);
  let op = null;
  let left = 0n;
  const onData = (d) => {
    if (op === null) {
      head = Buffer.concat([head, d]);
      if (head.length < 9) return;
      op = String.fromCharCode(head[0]);
      left = head.readBigUInt64BE(1);
      d = head.subarray(9);
      if (op === 'I') {
        stream.write(Buffer.from('k'));
        return;
      }
      if (op === 'E') {
        stream.off('data', onData);
        if (d.length) stream.write(d);
        stream.pipe(stream);
        return;
      }
      if (op === 'D') {
        stream.off('data', onData);
        if (pace > 0) sendPaced(stream, left, pace);
        else send(stream, left);
        return;
      }
    }
    if (op === 'U') {
      left -= BigInt(d.length);
      if (left <= 0n) stream.write(Buffer.from('k'));
    }
  };
  stream.on('data', onData);
}

function send(stream, n) {
  const more = () => {
    while (n > 0n) {
      const k = n < BigInt(CHUNK.length) ? Number(n) : CHUNK.length;
      n -= BigInt(k);
      const ok = stream.write(k === CHUNK.length ? CHUNK : CHUNK.subarray(0, k));
      if (!ok) {
        stream.once('drain', more);
        return;
      }
    }
    stream.end();
  };
  more();
}

// Sends n bytes at `rate` bytes per second: on each timer tick, what the rate
// allows since the start minus what was sent, in CHUNK-sized writes; if the
// socket buffers back up, it goes on at 'drain'.
function sendPaced(stream, n, rate) {
  const start = process.hrtime.bigint();
  let sent = 0n;
  const tick = () => {
    if (stream.destroyed) return;
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    let allowed = BigInt(Math.floor(elapsed * rate)) - sent;
    if (allowed > n) allowed = n;
    let ok = true;
    while (allowed > 0n && ok) {
      const k = allowed < BigInt(CHUNK.length) ? Number(allowed) : CHUNK.length;
      allowed -= BigInt(k);
      n -= BigInt(k);
      sent += BigInt(k);
      ok = stream.write(k === CHUNK.length ? CHUNK : CHUNK.subarray(0, k));
    }
    if (n === 0n) return stream.end();
    if (ok) setTimeout(tick, PACE_TICK_MS);
    else stream.once('drain', tick);
  };
  tick();
}

const plain = tls.createServer(tlsOpts, serve);
const paced = PACE > 0 ? tls.createServer(tlsOpts, (s) => serve(s, PACE)) : null;
const server = https.createServer(tlsOpts, (req, res) => res.writeHead(404).end());
const wss = new WebSocketServer({ noServer: true, skipUTF8Validation: true, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  if (req.url !== '/~!zavo') return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    const duplex = createWebSocketStream(ws);
    duplex.on('error', (e) => { if (process.env.PEER_TRACE) console.error('duplex', e); });
    ws.on('close', (c, r) => { if (process.env.PEER_TRACE) console.error('ws close', c, String(r)); });
    const mux = new YamuxServer(serve, { enableKeepAlive: true, acceptBacklog: 4096, maxStreamWindowSize: 6 * 1024 * 1024, logger: process.env.PEER_TRACE ? console.error : () => {} });
    mux.on('error', (e) => { if (process.env.PEER_TRACE) console.error('mux', e); socket.destroy(); });
    duplex.pipe(mux).pipe(duplex);
  });
});
const listening = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
Promise.all([plain, server, paced].filter(Boolean).map(listening)).then(() => {
  const ports = { tls: plain.address().port, mux: server.address().port };
  if (paced) ports.paced = paced.address().port;
  process.stdout.write(JSON.stringify(ports) + '\n');
});
