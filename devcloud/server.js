#!/usr/bin/env node
'use strict';
// The local cloud: stand-ins for the credential service (vouch), the global
// data centre (gdc) and the regional data centre (rdc), each an HTTPS listener
// on 127.0.0.1 that asks for a client certificate, plus a plain-HTTP control
// listener through which tests make the others misbehave. Every request is
// appended to STATE/requests.jsonl so tests can assert on what went over the
// wire. See README.md.

const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const zlib = require('zlib');
const crypto = require('crypto');
const { ensurePki } = require('./certs');
const { TunnelServer } = require('./tunnel');
const mgmt = require('./mgmt');
const { VouchCA } = require('./vouch');
const { KubeApi } = require('./kube');

const HOST = '127.0.0.1';
const MAX_BODY = 64 * 1024 * 1024;
const MAX_BYTES = 1024 * 1024 * 1024;
const MAX_SLOW_MS = 10 * 60 * 1000;
const LISTENERS = ['vouch', 'gdc', 'rdc', 'kube', mgmt.LISTENER];
// The credential service also answers registration over plain TLS on the
// same port, so it only asks for a certificate; the data centres insist.
const DEFAULT_CLIENT_CERT = { vouch: 'optional', gdc: 'require', rdc: 'require', kube: 'optional',
  [mgmt.LISTENER]: 'require' };

function usage(msg) {
  if (msg) process.stderr.write(`devcloud: ${msg}\n`);
  process.stderr.write(
    'usage: node server.js --state DIR [--ports-file FILE] [--vouch-port N] [--gdc-port N]\n' +
    '                      [--rdc-port N] [--kube-port N] [--control-port N] [--mgmt-port N] [--rdc-domain HOST[:PORT]]\n' +
    '                      [--cert-validity SECONDS] [--tunnel-port N] [--tunnel-user-port N]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { ports: { vouch: 0, gdc: 0, rdc: 0, kube: 0, control: 0, mgmt: 0, tunnel: 0, tunnelUser: 0 } };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const next = () => {
      if (value !== undefined) return value;
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    const port = () => {
      const v = next();
      const n = Number(v);
      if (!/^\d+$/.test(v) || n > 65535) usage(`${arg}: not a port: ${v}`);
      return n;
    };
    switch (arg.replace(/^--?/, '')) {
      case 'state': opts.state = next(); break;
      case 'ports-file': opts.portsFile = next(); break;
      case 'vouch-port': opts.ports.vouch = port(); break;
      case 'gdc-port': opts.ports.gdc = port(); break;
      case 'rdc-port': opts.ports.rdc = port(); break;
      case 'control-port': opts.ports.control = port(); break;
      case 'tunnel-port': opts.ports.tunnel = port(); break;
      case 'tunnel-user-port': opts.ports.tunnelUser = port(); break;
      case 'kube-port': opts.ports.kube = port(); break;
      case 'mgmt-port': opts.ports.mgmt = port(); break;
      case 'rdc-domain': opts.rdcDomain = next(); break;
      case 'cert-validity': {
        const v = next();
        if (!/^\d+$/.test(v) || Number(v) < 1) usage(`${arg}: not a number of seconds: ${v}`);
        opts.certValidity = Number(v);
        break;
      }
      case 'h': case 'help': usage(); break;
      default: usage(`unknown argument ${argv[i]}`);
    }
  }
  if (!opts.state) usage('--state is required');
  opts.state = path.resolve(opts.state);
  opts.portsFile = path.resolve(opts.portsFile || path.join(opts.state, 'ports.json'));
  return opts;
}

// ---------------------------------------------------------------------------
// Settings that the control listener changes at run time.

class Settings {
  constructor(rdcDomain) {
    this.fixedRdcDomain = rdcDomain || null;
    this.reset();
  }
  reset() {
    this.rdcDomain = this.fixedRdcDomain;
    this.certValiditySeconds = null;
    this.listeners = {};
    for (const name of LISTENERS) {
      this.listeners[name] = { clientCert: DEFAULT_CLIENT_CERT[name], refuse: 0, rules: [] };
    }
  }
  // The first rule for this request, used up by one; null when none applies.
  takeRule(listener, method, pathname) {
    const rules = this.listeners[listener].rules;
    for (let i = 0; i < rules.length; i++) {
      const r = rules[i];
      if (r.method && r.method !== method) continue;
      const match = r.path.endsWith('*') ? pathname.startsWith(r.path.slice(0, -1)) : pathname === r.path;
      if (!match) continue;
      if (r.times > 0 && --r.times === 0) rules.splice(i, 1);
      return r;
    }
    return null;
  }
  // Whether the next connection is to be dropped unanswered.
  takeRefusal(listener) {
    const l = this.listeners[listener];
    if (l.refuse === 0) return false;
    if (l.refuse > 0) l.refuse--;
    return true;
  }
  toJSON() {
    return { rdcDomain: this.rdcDomain, certValiditySeconds: this.certValiditySeconds, listeners: this.listeners };
  }
}

const RULE_ACTIONS = ['status', 'reset', 'hang', 'delay'];

function validateRule(r) {
  if (typeof r !== 'object' || r === null) throw new Error('a rule must be an object');
  if (typeof r.path !== 'string' || !r.path.startsWith('/')) throw new Error('rule.path must start with "/"');
  const rule = { path: r.path, times: -1, delayMs: 0 };
  if (r.method !== undefined) rule.method = String(r.method).toUpperCase();
  if (r.times !== undefined) {
    if (!Number.isInteger(r.times) || r.times === 0) throw new Error('rule.times must be a non-zero integer');
    rule.times = r.times;
  }
  if (r.delayMs !== undefined) {
    if (!Number.isInteger(r.delayMs) || r.delayMs < 0 || r.delayMs > MAX_SLOW_MS) throw new Error('rule.delayMs out of range');
    rule.delayMs = r.delayMs;
  }
  rule.action = r.action || (r.status !== undefined ? 'status' : 'delay');
  if (!RULE_ACTIONS.includes(rule.action)) throw new Error(`rule.action must be one of ${RULE_ACTIONS.join(', ')}`);
  if (rule.action === 'status') {
    if (!Number.isInteger(r.status) || r.status < 200 || r.status > 599) throw new Error('rule.status must be 200-599');
    rule.status = r.status;
    rule.body = r.body === undefined ? '' : String(r.body);
    rule.headers = {};
    if (typeof (r.headers ?? {}) !== 'object' || Array.isArray(r.headers)) throw new Error('rule.headers must be an object');
    for (const [k, v] of Object.entries(r.headers || {})) {
      if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(k)) throw new Error(`bad header name ${JSON.stringify(k)}`);
      if (/[\r\n\0]/.test(String(v))) throw new Error(`bad value for header ${k}`);
      rule.headers[k] = String(v);
    }
  }
  return rule;
}

// Applies one control document; throws on anything it does not understand,
// leaving the settings as they were.
function applyControl(settings, doc) {
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc)) throw new Error('expected a JSON object');
  const known = ['listener', 'reset', 'rules', 'refuse', 'clientCert', 'rdcDomain', 'clearRequests', 'certValiditySeconds'];
  for (const k of Object.keys(doc)) if (!known.includes(k)) throw new Error(`unknown key ${JSON.stringify(k)}`);
  const target = doc.listener === undefined || doc.listener === '*' ? LISTENERS : [doc.listener];
  for (const t of target) if (!LISTENERS.includes(t)) throw new Error(`unknown listener ${JSON.stringify(t)}`);
  const rules = doc.rules === undefined ? [] : (Array.isArray(doc.rules) ? doc.rules.map(validateRule) : null);
  if (rules === null) throw new Error('rules must be a list');
  if (doc.refuse !== undefined && !Number.isInteger(doc.refuse)) throw new Error('refuse must be an integer');
  if (doc.clientCert !== undefined && !['require', 'optional', 'verify'].includes(doc.clientCert)) {
    throw new Error('clientCert must be "require", "optional" or "verify"');
  }
  if (doc.rdcDomain !== undefined && doc.rdcDomain !== null && typeof doc.rdcDomain !== 'string') {
    throw new Error('rdcDomain must be a string or null');
  }

  const v = doc.certValiditySeconds;
  if (v !== undefined && v !== null && (!Number.isInteger(v) || v < 1)) {
    throw new Error('certValiditySeconds must be a positive integer or null');
  }

  if (doc.reset) settings.reset();
  if (v !== undefined) settings.certValiditySeconds = v;
  for (const t of target) {
    const l = settings.listeners[t];
    for (const r of rules) l.rules.push({ ...r });
    if (doc.refuse !== undefined) l.refuse = doc.refuse;
    if (doc.clientCert !== undefined) l.clientCert = doc.clientCert;
  }
  if (doc.rdcDomain !== undefined) settings.rdcDomain = doc.rdcDomain;
}

// ---------------------------------------------------------------------------
// Helpers

function int(v, dflt, min, max) {
  if (v === null || v === undefined || v === '') return dflt;
  if (!/^-?\d+$/.test(v)) return NaN;
  const n = Number(v);
  return n < min || n > max ? NaN : n;
}

function sendText(res, status, text, headers = {}) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const body = Buffer.from(text);
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
    'Content-Length': body.length,
    ...headers,
  });
  res.end(body);
}

function sendJson(res, status, obj, headers = {}) {
  const body = Buffer.from(JSON.stringify(obj) + '\n');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

function badRequest(res, msg) {
  sendText(res, 400, msg + '\n');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('client went away')));
  });
}

// A sleep that ends early when the client goes away; resolves to false then.
function sleep(res, ms) {
  return new Promise((resolve) => {
    if (res.destroyed || res.socket?.destroyed) return resolve(false);
    const timer = setTimeout(() => {
      res.off('close', onClose);
      resolve(true);
    }, ms);
    const onClose = () => {
      clearTimeout(timer);
      resolve(false);
    };
    res.once('close', onClose);
  });
}

// Drops the connection: a TCP reset where the socket allows it.
function dropConnection(socket) {
  const raw = socket?._parent || socket;
  if (raw && typeof raw.resetAndDestroy === 'function' && raw._handle) {
    try {
      raw.resetAndDestroy();
      if (socket !== raw) socket.destroy();
      return;
    } catch (_) { /* fall through */ }
  }
  socket?.destroy();
}

function certInfo(socket) {
  if (typeof socket.getPeerCertificate !== 'function') return null;
  const c = socket.getPeerCertificate(false);
  if (!c || Object.keys(c).length === 0) return null;
  const first = (v) => (Array.isArray(v) ? v[0] : v) ?? null;
  const uris = (c.subjectaltname || '').split(', ').filter((s) => s.startsWith('URI:')).map((s) => s.slice(4));
  const subject = Object.entries(c.subject || {})
    .map(([k, v]) => (Array.isArray(v) ? v.map((x) => `${k}=${x}`).join(',') : `${k}=${v}`)).join(',');
  return {
    subject,
    o: first(c.subject?.O),
    cn: first(c.subject?.CN),
    uri: uris[0] ?? null,
    fingerprint256: c.fingerprint256,
    serial: c.serialNumber ?? null,
    authorized: socket.authorized === true,
    authorizationError: socket.authorizationError ? String(socket.authorizationError) : null,
  };
}

function acceptsGzip(req) {
  return (req.headers['accept-encoding'] || '').split(',').some((e) => e.trim().split(';')[0].toLowerCase() === 'gzip');
}

// gzip=on|off|auto (auto: when the request accepts gzip).
function wantsGzip(req, q) {
  const mode = q.get('gzip') || 'auto';
  if (mode === 'on') return true;
  if (mode === 'off') return false;
  if (mode === 'auto') return acceptsGzip(req);
  return null;
}

function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

// ---------------------------------------------------------------------------
// The cloud listeners' endpoints

class Cloud {
  constructor(opts, pki) {
    this.opts = opts;
    this.pki = pki;
    this.settings = new Settings(opts.rdcDomain);
    this.ports = {};
    this.requestLog = path.join(opts.state, 'requests.jsonl');
    this.jwtSecret = crypto.randomBytes(32);
    this.ca = new VouchCA(pki, opts.state);
    this.kube = new KubeApi(pki, opts.state);
    this.defaultValidity = this.ca.validitySeconds;
    this.servers = [];
    this.sockets = new Set();
  }

  record(entry) {
    try {
      fs.appendFileSync(this.requestLog, JSON.stringify({ time: new Date().toISOString(), ...entry }) + '\n');
    } catch (e) {
      process.stderr.write(`devcloud: cannot write ${this.requestLog}: ${e.message}\n`);
    }
  }

  rdcDomain() {
    return this.settings.rdcDomain ?? `rdc.dev.local:${this.ports.rdc}`;
  }

  async handle(name, req, res) {
    let url;
    try {
      url = new URL(req.url, 'https://devcloud.invalid');
    } catch (e) {
      return badRequest(res, `bad request target: ${e.message}`);
    }
    const cert = certInfo(req.socket);
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      if (e.status) sendText(res, e.status, e.message + '\n');
      return;
    }
    this.record({
      listener: name,
      method: req.method,
      url: req.url,
      httpVersion: req.httpVersion,
      headers: pairs(req.rawHeaders),
      bodyBytes: body.length,
      clientCert: cert && { o: cert.o, uri: cert.uri, serial: cert.serial, authorized: cert.authorized },
    });

    const rule = this.settings.takeRule(name, req.method, url.pathname);
    if (rule) {
      if (rule.delayMs > 0 && !(await sleep(res, rule.delayMs))) return;
      switch (rule.action) {
        case 'status': return sendText(res, rule.status, rule.body, rule.headers);
        case 'reset': return dropConnection(req.socket);
        case 'hang': return; // the answer never comes; the socket closes with the client
        default: break; // a plain delay
      }
    }
    return this.route(name, req, res, url, body, cert);
  }

  route(name, req, res, url, body, cert) {
    const p = url.pathname;
    const q = url.searchParams;
    let m;
    if (name === 'kube') {
      const [status, obj] = this.kube.handle(req, url, body);
      return sendJson(res, status, obj);
    }
    if (p === '/health') return sendJson(res, 200, { status: 'ok', listener: name });
    if (p === '/echo') {
      return sendJson(res, 200, {
        listener: name,
        method: req.method,
        url: req.url,
        httpVersion: req.httpVersion,
        headers: pairs(req.rawHeaders),
        body: body.toString('utf8'),
        clientCert: cert,
      });
    }
    if ((m = p.match(/^\/status\/(\d+)$/))) {
      const code = Number(m[1]);
      if (code < 200 || code > 599) return badRequest(res, 'status must be 200-599');
      return sendText(res, code, q.get('body') ?? '');
    }
    if ((m = p.match(/^\/redirect\/(\d+)$/))) return this.redirect(res, Number(m[1]), q);
    if (p === '/sse') return this.sse(name, req, res, q);
    if ((m = p.match(/^\/bytes\/(\d+)$/))) return this.bytes(req, res, Number(m[1]), q);
    if (p === '/reset-mid-body') return this.resetMidBody(req, res, q);
    if (p === '/slow') return this.slow(res, q);
    if (name === mgmt.LISTENER && mgmt.route(this, req, res, url, body, cert)) return;
    if (name === 'vouch' && req.method === 'POST') {
      if (p === '/v1/register' || p === '/internal/v1/register') return this.vouchAnswer(res, () => this.ca.register(body));
      if (p === '/v1/certificate/renew' || p === '/internal/v1/certificate/renew') {
        return this.vouchAnswer(res, () => this.ca.renew(body, cert));
      }
    }
    if (name !== 'rdc') {
      if ((m = p.match(/^\/internal\/v1\/customers\/([^/]+)\/rdcDomain$/))) {
        let id;
        try {
          id = decodeURIComponent(m[1]);
        } catch (e) {
          return badRequest(res, 'bad customer id');
        }
        return this.rdcDomainLookup(res, id, cert);
      }
      if (p === '/v1/jwt') return this.jwt(res, cert);
    }
    return sendText(res, 404, '404 page not found\n');
  }

  redirect(res, n, q) {
    const to = q.get('to') || '/echo';
    if (!to.startsWith('/')) return badRequest(res, 'to must be a path');
    const status = int(q.get('status'), 302, 300, 399);
    if (Number.isNaN(status)) return badRequest(res, 'status must be 300-399');
    let location = to;
    if (n > 1) {
      const rest = new URLSearchParams(q).toString();
      location = `/redirect/${n - 1}` + (rest ? `?${rest}` : '');
    }
    res.writeHead(status, { Location: location, 'Content-Length': 0 });
    res.end();
  }

  // An event stream of n events ("id: i", "data: ...", blank line), one every
  // interval ms, each flushed on its own (and through the compressor with a
  // sync flush when gzip is on). n < 0 streams until the client leaves.
  sse(name, req, res, q) {
    const n = int(q.get('n'), 5, -1, 1e6);
    const interval = int(q.get('interval'), 20, 0, 60000);
    const gzip = wantsGzip(req, q);
    if (Number.isNaN(n) || Number.isNaN(interval) || gzip === null) {
      return badRequest(res, 'n must be -1..1000000, interval 0..60000, gzip auto|on|off');
    }
    const eol = q.get('crlf') === '1' ? '\r\n' : '\n';
    const tail = q.get('tail') ?? '';
    const charset = q.get('charset');
    const headers = {
      'Content-Type': 'text/event-stream' + (charset ? `; charset=${charset}` : ''),
      'Cache-Control': 'no-cache',
    };
    if (gzip) headers['Content-Encoding'] = 'gzip';
    res.writeHead(200, headers);
    res.flushHeaders();
    let out = res;
    let gz = null;
    if (gzip) {
      gz = zlib.createGzip();
      gz.pipe(res);
      out = gz;
    }
    let i = 0;
    let timer = null;
    let done = false;
    const finish = () => {
      done = true;
      clearTimeout(timer);
    };
    res.on('close', () => {
      finish();
      gz?.destroy();
    });
    const tick = () => {
      if (done) return;
      if (n >= 0 && i >= n) {
        finish();
        if (tail) out.write(tail);
        out.end();
        return;
      }
      out.write(`id: ${i}${eol}data: {"i":${i},"listener":"${name}"}${eol}${eol}`);
      if (gz) gz.flush(zlib.constants.Z_SYNC_FLUSH);
      i++;
      timer = setTimeout(tick, interval);
    };
    tick();
  }

  // n bytes of the pattern "abc...xyzabc...", optionally gzip-compressed;
  // chunked=1 leaves out Content-Length.
  bytes(req, res, n, q) {
    const gzip = wantsGzip(req, q);
    if (n > MAX_BYTES || gzip === null) return badRequest(res, `n must be at most ${MAX_BYTES}, gzip auto|on|off`);
    const headers = { 'Content-Type': 'application/octet-stream' };
    if (gzip) headers['Content-Encoding'] = 'gzip';
    else if (q.get('chunked') !== '1') headers['Content-Length'] = n;
    res.writeHead(200, headers);
    const out = gzip ? zlib.createGzip() : res;
    if (gzip) out.pipe(res);
    const block = Buffer.alloc(64 * 1024 - (64 * 1024) % 26);
    for (let i = 0; i < block.length; i++) block[i] = 97 + (i % 26);
    let left = n;
    const pump = () => {
      while (left > 0) {
        const chunk = block.subarray(0, Math.min(left, block.length));
        left -= chunk.length;
        if (!out.write(chunk)) {
          out.once('drain', pump);
          return;
        }
      }
      out.end();
    };
    res.on('close', () => {
      left = 0;
      if (gzip) out.destroy();
    });
    pump();
  }

  // Announces total bytes (default 2 * bytes), sends bytes of them, then drops
  // the connection.
  resetMidBody(req, res, q) {
    const sent = int(q.get('bytes'), 1024, 0, MAX_BYTES);
    const total = int(q.get('total'), sent * 2 + 1, sent + 1, MAX_BYTES * 2);
    if (Number.isNaN(sent) || Number.isNaN(total)) return badRequest(res, 'bytes and total out of range');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': total });
    res.write(Buffer.alloc(sent, 'x'), () => setTimeout(() => dropConnection(req.socket), 20));
  }

  async slow(res, q) {
    const ms = int(q.get('ms'), 1000, 0, MAX_SLOW_MS);
    if (Number.isNaN(ms)) return badRequest(res, `ms must be 0-${MAX_SLOW_MS}`);
    if (await sleep(res, ms)) sendJson(res, 200, { sleptMs: ms });
  }

  // Registration and renewal, with the validity in force now.
  vouchAnswer(res, exchange) {
    this.ca.validitySeconds = this.settings.certValiditySeconds ?? this.opts.certValidity ?? this.defaultValidity;
    const [status, obj] = exchange();
    return sendJson(res, status, obj);
  }

  rdcDomainLookup(res, id, cert) {
    if (!cert?.authorized) return sendJson(res, 401, { error: 'a valid client certificate is required' });
    if (cert.o !== id) return sendJson(res, 403, { error: `certificate belongs to customer ${cert.o}` });
    return sendJson(res, 200, { id, name: `Customer ${id}`, rdcId: `rdc-${id}`, rdcDomain: this.rdcDomain() });
  }

  jwt(res, cert) {
    if (!cert?.authorized) return sendJson(res, 401, { error: 'a valid client certificate is required' });
    const now = Math.floor(Date.now() / 1000);
    const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const claims = b64url(JSON.stringify({ sub: cert.uri, customer: cert.o, iat: now, exp: now + 3600 }));
    const sig = b64url(crypto.createHmac('sha256', this.jwtSecret).update(`${head}.${claims}`).digest());
    return sendJson(res, 200, { jwt: `${head}.${claims}.${sig}` });
  }

  // -------------------------------------------------------------------------

  async control(req, res) {
    const url = new URL(req.url, 'http://devcloud.invalid');
    if (url.pathname === '/tunnel') return this.tunnelControl(req, res);
    if (url.pathname !== '/control') return sendText(res, 404, '404 page not found\n');
    if (req.method === 'GET') return sendJson(res, 200, this.describe());
    if (req.method !== 'POST') return sendText(res, 405, 'method not allowed\n');
    let doc;
    try {
      doc = JSON.parse((await readBody(req)).toString('utf8') || '{}');
      applyControl(this.settings, doc);
    } catch (e) {
      return badRequest(res, `control: ${e.message}`);
    }
    if (doc.clearRequests) fs.writeFileSync(this.requestLog, '');
    this.applyClientCertSettings();
    return sendJson(res, 200, this.describe());
  }

  async tunnelControl(req, res) {
    if (req.method === 'GET') return sendJson(res, 200, this.tunnel.describe());
    if (req.method !== 'POST') return sendText(res, 405, 'method not allowed\n');
    try {
      return sendJson(res, 200, this.tunnel.control(JSON.parse((await readBody(req)).toString('utf8') || '{}')));
    } catch (e) {
      return badRequest(res, `tunnel: ${e.message}`);
    }
  }

  describe() {
    return { ports: this.ports, ...this.settings.toJSON() };
  }

  // Node reads rejectUnauthorized from the server for every new connection,
  // so a change applies from the next handshake on.
  applyClientCertSettings() {
    for (const s of this.servers) {
      if (s.listenerName in this.settings.listeners) {
        s.rejectUnauthorized = this.settings.listeners[s.listenerName].clientCert === 'require';
      }
    }
  }

  listen(name, server, port) {
    server.listenerName = name;
    this.servers.push(server);
    server.on('connection', (sock) => {
      if (name !== 'control' && this.settings.takeRefusal(name)) {
        this.record({ listener: name, event: 'refused' });
        dropConnection(sock);
        return;
      }
      this.sockets.add(sock);
      sock.on('close', () => this.sockets.delete(sock));
    });
    server.on('tlsClientError', (err) => {
      this.record({ listener: name, event: 'tls-error', error: err.code || err.message });
    });
    // "verify": a client may come without a certificate, but one that it
    // presents must be valid (as servers do that check what they are given).
    server.on('secureConnection', (tlsSock) => {
      const l = this.settings.listeners[name];
      if (!l || l.clientCert !== 'verify' || tlsSock.authorized) return;
      const peer = tlsSock.getPeerCertificate();
      if (!peer || Object.keys(peer).length === 0) return;
      this.record({ listener: name, event: 'tls-error', error: String(tlsSock.authorizationError) });
      tlsSock.destroy();
    });
    server.on('clientError', (err, sock) => {
      if (sock.writable) sock.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      else sock.destroy();
    });
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, HOST, () => {
        server.off('error', reject);
        this.ports[name] = server.address().port;
        resolve();
      });
    });
  }

  async start() {
    const tlsOpts = {
      key: fs.readFileSync(this.pki.serverKey),
      cert: fs.readFileSync(this.pki.serverCert),
      ca: fs.readFileSync(this.pki.ca),
      requestCert: true,
      rejectUnauthorized: false,
    };
    for (const name of LISTENERS) {
      const server = https.createServer(tlsOpts, (req, res) => {
        this.handle(name, req, res).catch((e) => {
          process.stderr.write(`devcloud: ${name} ${req.method} ${req.url}: ${e.stack}\n`);
          if (!res.headersSent) sendText(res, 500, 'devcloud internal error\n');
          else res.destroy();
        });
      });
      server.keepAliveTimeout = 30000;
      await this.listen(name, server, this.opts.ports[name]);
    }
    const control = http.createServer((req, res) => {
      this.control(req, res).catch((e) => sendText(res, 500, `${e.message}\n`));
    });
    await this.listen('control', control, this.opts.ports.control);
    this.tunnel = new TunnelServer({ pki: this.pki, state: this.opts.state });
    await this.tunnel.listen(this.opts.ports.tunnel, this.opts.ports.tunnelUser);
    this.tunnel.serveOn(this.servers.find((s) => s.listenerName === 'rdc'));
    Object.assign(this.ports, this.tunnel.ports);
    this.applyClientCertSettings();
  }

  stop() {
    if (this.tunnel) this.tunnel.stop();
    for (const s of this.servers) s.close();
    for (const sock of this.sockets) sock.destroy();
  }
}

function pairs(raw) {
  const out = [];
  for (let i = 0; i + 1 < raw.length; i += 2) out.push([raw[i], raw[i + 1]]);
  return out;
}

function writeAtomic(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  let pki;
  try {
    pki = ensurePki(opts.state);
  } catch (e) {
    process.stderr.write(`devcloud: cannot create certificates in ${opts.state}: ${e.stderr || e.message}\n`);
    process.exit(1);
  }
  const cloud = new Cloud(opts, pki);
  try {
    await cloud.start();
  } catch (e) {
    process.stderr.write(`devcloud: cannot listen: ${e.message}\n`);
    process.exit(1);
  }
  let stopping = false;
  const stop = (sig) => {
    if (stopping) return;
    stopping = true;
    cloud.stop();
    process.stderr.write(`devcloud: stopped (${sig})\n`);
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));

  const nodeConf = mgmt.writeNodeConf(opts.state, cloud.ports.mgmt);
  writeAtomic(opts.portsFile, JSON.stringify({
    ...cloud.ports,
    nodeConf,
    ca: pki.ca,
    bundle: pki.bundle,
    serviceAccount: cloud.kube.dir,
    state: opts.state,
  }) + '\n');
  const p = cloud.ports;
  process.stdout.write(`devcloud: listening on ${HOST}: vouch=${p.vouch} gdc=${p.gdc} rdc=${p.rdc} kube=${p.kube} control=${p.control} mgmt=${p.mgmt}\n`);
}

main();
