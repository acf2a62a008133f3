'use strict';
// The credential service's CA: registration with the registration identity
// and key, renewal with a certificate it issued. Every CSR's signature is
// checked; the certificate issued is for the CSR's key, with the customer in
// the subject's Organization and a URI name ending in the device ID. DER is
// built and read here with Node's crypto for signing, so nothing is shared
// with the agent's OpenSSL code.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { CUSTOMER_ID, DEVICE_ID } = require('./certs');

const REGISTRATION_KEY = 'devcloud-registration-key';
const TRUST_DOMAIN = 'dev.local';
const DEFAULT_VALIDITY_SECONDS = 30 * 24 * 3600;
const MAX_CSR_BYTES = 64 * 1024;

// ---------------------------------------------------------------------------
// DER

function readTlv(buf, off) {
  if (off + 2 > buf.length) throw new Error('truncated DER');
  const tag = buf[off];
  let len = buf[off + 1];
  let hdr = 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n < 1 || n > 4 || off + 2 + n > buf.length) throw new Error('bad DER length');
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + buf[off + 2 + i];
    hdr += n;
  }
  const start = off + hdr;
  if (start + len > buf.length) throw new Error('truncated DER');
  return { tag, start, end: start + len, raw: buf.subarray(off, start + len), body: buf.subarray(start, start + len) };
}

function children(tlv) {
  const out = [];
  let off = 0;
  while (off < tlv.body.length) {
    const c = readTlv(tlv.body, off);
    out.push(c);
    off = c.end;
  }
  return out;
}

function len(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  while (n > 0) {
    bytes.unshift(n & 0xff);
    n = Math.floor(n / 256);
  }
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

function tlv(tag, ...parts) {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  return Buffer.concat([Buffer.from([tag]), len(body.length), body]);
}

const seq = (...p) => tlv(0x30, ...p);
const set = (...p) => tlv(0x31, ...p);

function oid(text) {
  const parts = text.split('.').map(Number);
  const bytes = [parts[0] * 40 + parts[1]];
  for (const p of parts.slice(2)) {
    const enc = [p & 0x7f];
    let v = Math.floor(p / 128);
    while (v > 0) {
      enc.unshift(0x80 | (v & 0x7f));
      v = Math.floor(v / 128);
    }
    bytes.push(...enc);
  }
  return tlv(0x06, Buffer.from(bytes));
}

function oidText(body) {
  const out = [Math.floor(body[0] / 40), body[0] % 40];
  let v = 0;
  for (const b of body.subarray(1)) {
    v = v * 128 + (b & 0x7f);
    if (!(b & 0x80)) {
      out.push(v);
      v = 0;
    }
  }
  return out.join('.');
}

function utf8(s) { return tlv(0x0c, Buffer.from(s, 'utf8')); }

// UTCTime up to 2049, GeneralizedTime after.
function time(d) {
  const iso = d.toISOString().replace(/[-:T]/g, '').slice(0, 14) + 'Z';
  return d.getUTCFullYear() < 2050 ? tlv(0x17, Buffer.from(iso.slice(2))) : tlv(0x18, Buffer.from(iso));
}

function integer(buf) {
  let b = buf;
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return tlv(0x02, b);
}

const SIG_HASHES = {
  '1.2.840.10045.4.3.2': 'sha256',
  '1.2.840.10045.4.3.3': 'sha384',
  '1.2.840.10045.4.3.4': 'sha512',
  '1.2.840.113549.1.1.11': 'sha256',
  '1.2.840.113549.1.1.12': 'sha384',
  '1.2.840.113549.1.1.13': 'sha512',
};

function pemBody(text, type) {
  const m = new RegExp(`-----BEGIN ${type}-----([\\s\\S]*?)-----END ${type}-----`).exec(text);
  if (!m) throw new Error(`no ${type} PEM block`);
  const der = Buffer.from(m[1].replace(/\s+/g, ''), 'base64');
  if (der.length === 0) throw new Error(`empty ${type} PEM block`);
  return der;
}

function toPem(type, der) {
  const b64 = der.toString('base64').replace(/(.{64})/g, '$1\n').replace(/\n$/, '');
  return `-----BEGIN ${type}-----\n${b64}\n-----END ${type}-----\n`;
}

// The CSR's public key (SubjectPublicKeyInfo DER) once its signature checks.
function verifyCsr(pem) {
  const der = pemBody(pem, 'CERTIFICATE REQUEST');
  const top = readTlv(der, 0);
  if (top.tag !== 0x30 || top.end !== der.length) throw new Error('a CSR is one DER SEQUENCE');
  const [info, alg, sig] = children(top);
  if (!info || !alg || !sig || info.tag !== 0x30 || alg.tag !== 0x30 || sig.tag !== 0x03) throw new Error('malformed CSR');
  const fields = children(info);
  if (fields.length < 3) throw new Error('malformed CSR info');
  const spki = fields[2].raw;
  const algOid = oidText(children(alg)[0].body);
  const hash = SIG_HASHES[algOid];
  if (!hash) throw new Error(`unsupported CSR signature algorithm ${algOid}`);
  const key = crypto.createPublicKey({ key: Buffer.from(spki), format: 'der', type: 'spki' });
  if (!crypto.verify(hash, info.raw, key, sig.body.subarray(1))) throw new Error('CSR signature does not verify');
  return Buffer.from(spki);
}

// ---------------------------------------------------------------------------

class VouchCA {
  constructor(pki, stateDir) {
    this.caPem = fs.readFileSync(pki.ca, 'utf8');
    this.caKey = crypto.createPrivateKey(fs.readFileSync(pki.caKey));
    const caDer = pemBody(this.caPem, 'CERTIFICATE');
    const tbs = children(children(readTlv(caDer, 0))[0]);
    // version [0], serial, algorithm, issuer, validity, subject
    this.caSubject = Buffer.from(tbs[0].tag === 0xa0 ? tbs[5].raw : tbs[4].raw);
    this.issuedLog = path.join(stateDir, 'issued.jsonl');
    this.validitySeconds = DEFAULT_VALIDITY_SECONDS;
  }

  // A certificate for spki: O=customer, CN=device, URI name
  // spiffe://dev.local/customers/<customer>/devices/<device>.
  issue(spki, customer, device, kind) {
    // Positive and minimally encoded: a leading zero byte before a byte
    // below 0x80 is padding DER forbids, and OpenSSL refuses it.
    const serial = crypto.randomBytes(12);
    serial[0] = (serial[0] & 0x3f) | 0x40;
    const notBefore = new Date(Math.floor(Date.now() / 1000) * 1000 - 1000);
    const notAfter = new Date(notBefore.getTime() + 1000 + this.validitySeconds * 1000);
    const uri = `spiffe://${TRUST_DOMAIN}/customers/${customer}/devices/${device}`;
    const sigAlg = seq(oid('1.2.840.10045.4.3.2'));
    const ext = (id, critical, value) => seq(oid(id), ...(critical ? [tlv(0x01, [0xff])] : []), tlv(0x04, value));
    const tbs = seq(
      tlv(0xa0, tlv(0x02, [2])),
      integer(serial),
      sigAlg,
      this.caSubject,
      seq(time(notBefore), time(notAfter)),
      seq(set(seq(oid('2.5.4.10'), utf8(customer))), set(seq(oid('2.5.4.3'), utf8(device)))),
      spki,
      tlv(0xa3, seq(
        ext('2.5.29.19', true, seq()),
        ext('2.5.29.15', true, tlv(0x03, [0x07, 0x80])),
        ext('2.5.29.37', false, seq(oid('1.3.6.1.5.5.7.3.2'))),
        ext('2.5.29.17', false, seq(tlv(0x86, Buffer.from(uri)))),
      )),
    );
    const sig = crypto.sign('sha256', tbs, this.caKey);
    const cert = seq(tbs, sigAlg, tlv(0x03, Buffer.concat([Buffer.from([0]), sig])));
    const entry = {
      time: new Date().toISOString(), kind, serial: serial.toString('hex'), customer, device,
      notBefore: notBefore.toISOString(), notAfter: notAfter.toISOString(),
    };
    try {
      fs.appendFileSync(this.issuedLog, JSON.stringify(entry) + '\n');
    } catch (e) {
      process.stderr.write(`devcloud: cannot write ${this.issuedLog}: ${e.message}\n`);
    }
    return toPem('CERTIFICATE', cert) + this.caPem;
  }

  csrOf(doc) {
    if (typeof doc.csr !== 'string' || doc.csr.length > MAX_CSR_BYTES) throw new Error('csr must be PEM text');
    return verifyCsr(doc.csr);
  }

  // Returns [status, answer object].
  register(body) {
    let doc;
    try {
      doc = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return [400, { error: `the body is not JSON: ${e.message}` }];
    }
    if (typeof doc !== 'object' || doc === null) return [400, { error: 'expected a JSON object' }];
    if (doc.id !== DEVICE_ID || doc.key !== REGISTRATION_KEY) return [403, { error: 'unknown registration identity or key' }];
    let spki;
    try {
      spki = this.csrOf(doc);
    } catch (e) {
      return [400, { error: `bad csr: ${e.message}` }];
    }
    return [200, { cert: this.issue(spki, CUSTOMER_ID, DEVICE_ID, 'register') }];
  }

  renew(body, cert) {
    if (!cert?.authorized) return [401, { error: 'a valid client certificate is required' }];
    const device = (cert.uri || '').split('/').pop();
    if (!cert.o || !device) return [403, { error: 'the client certificate names no customer or device' }];
    let doc;
    try {
      doc = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return [400, { error: `the body is not JSON: ${e.message}` }];
    }
    if (typeof doc !== 'object' || doc === null) return [400, { error: 'expected a JSON object' }];
    let spki;
    try {
      spki = this.csrOf(doc);
    } catch (e) {
      return [400, { error: `bad csr: ${e.message}` }];
    }
    return [200, { cert: this.issue(spki, cert.o, device, 'renew') }];
  }
}

module.exports = { VouchCA, REGISTRATION_KEY, DEFAULT_VALIDITY_SECONDS };
