// An HTTPS event-stream upstream for the latency benchmark: requires a
// client certificate and sends N events, each carrying the wall-clock time
// (ms, fractional) at which it was written.
const https = require('https');
const fs = require('fs');
const [certDir, port, count, intervalMs] = process.argv.slice(2);
const now = () => performance.timeOrigin + performance.now();
https.createServer({
  key: fs.readFileSync(`${certDir}/server.key`),
  cert: fs.readFileSync(`${certDir}/server.pem`),
  ca: fs.readFileSync(`${certDir}/ca.pem`),
  requestCert: true,
  rejectUnauthorized: true,
}, (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  res.socket.setNoDelay(true);
  let i = 0;
  const tick = () => {
    if (i++ >= Number(count)) return res.end();
    res.write(`id: ${i}\ndata: ${now()}\n\n`);
    setTimeout(tick, Number(intervalMs));
  };
  tick();
}).listen(Number(port), '127.0.0.1');
