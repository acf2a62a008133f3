// Reads an event stream through an HTTP proxy (absolute-form request) and
// prints p50/p99 of arrival time minus the upstream's write time, in ms.
const http = require('http');
const [proxyPort, url] = process.argv.slice(2);
const now = () => performance.timeOrigin + performance.now();
const lat = [];
const req = http.request({ host: '127.0.0.1', port: Number(proxyPort), path: url, method: 'GET' }, (res) => {
  let buf = '';
  res.setEncoding('utf8');
  res.on('data', (chunk) => {
    const t = now();
    buf += chunk;
    let i;
    while ((i = buf.indexOf('\n\n')) >= 0) {
      const ev = buf.slice(0, i);
      buf = buf.slice(i + 2);
      const m = /data: ([0-9.]+)/.exec(ev);
      if (m) lat.push(t - Number(m[1]));
    }
  });
  res.on('end', () => {
    lat.sort((a, b) => a - b);
    const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
    console.log(`${lat.length} ${q(0.5).toFixed(3)} ${q(0.99).toFixed(3)}`);
  });
});
req.end();
