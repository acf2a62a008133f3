'use strict';
// The local cloud's PKI, made with the openssl command: a CA, one server
// certificate for every host name the agent may dial, and the agent's first
// client certificate. Everything is created once per state directory and
// reused on later starts, so an agent configured against it keeps working.

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const CUSTOMER_ID = 'C-1';
const DEVICE_ID = 'dev-7';
const TRUST_DOMAIN = 'dev.local';
const SPIFFE_ID = `spiffe://${TRUST_DOMAIN}/customers/${CUSTOMER_ID}/devices/${DEVICE_ID}`;

// Names the server certificate covers. The mTLS API hosts are the cloud's
// "mtls-api." names; end-to-end tests map them to 127.0.0.1 in a private
// hosts file.
const SERVER_NAMES = [
  'localhost',
  'gdc.dev.local',
  'mtls-api.gdc.dev.local',
  'rdc.dev.local',
  'mtls-api.rdc.dev.local',
  '*.gdc.dev.local',
  '*.rdc.dev.local',
  '*.dev.local',
];
const SERVER_IPS = ['127.0.0.1', '::1'];

function openssl(args, opts = {}) {
  return execFileSync('openssl', args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
}

function writePrivate(file, data) {
  fs.writeFileSync(file, data, { mode: 0o600 });
  fs.chmodSync(file, 0o600);
}

// Makes an EC P-256 key in SEC 1 form ("EC PRIVATE KEY"), the form the agent
// writes its own keys in.
function newKey(file) {
  const pem = openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout']);
  writePrivate(file, pem);
}

// Signs a CSR with the CA. ext is the text of an extensions section.
function signCsr(dir, csrFile, outFile, ext, days) {
  const extFile = path.join(dir, `.ext-${process.pid}-${Date.now()}.cnf`);
  fs.writeFileSync(extFile, `[ext]\n${ext}\n`);
  try {
    openssl([
      'x509', '-req', '-in', csrFile,
      '-CA', path.join(dir, 'ca.pem'), '-CAkey', path.join(dir, 'ca.key'),
      '-set_serial', '0x' + require('crypto').randomBytes(12).toString('hex'),
      '-days', String(days), '-sha256',
      '-extfile', extFile, '-extensions', 'ext',
      '-out', outFile,
    ]);
  } finally {
    fs.rmSync(extFile, { force: true });
  }
}

function ensureCa(dir) {
  const key = path.join(dir, 'ca.key');
  const cert = path.join(dir, 'ca.pem');
  if (fs.existsSync(key) && fs.existsSync(cert)) return;
  newKey(key);
  openssl([
    'req', '-new', '-x509', '-key', key, '-sha256', '-days', '3650',
    '-subj', '/O=Tolvane Dev Cloud/CN=Tolvane Dev Cloud CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-addext', 'subjectKeyIdentifier=hash',
    '-out', cert,
  ]);
}

function ensureServer(dir) {
  const key = path.join(dir, 'server.key');
  const cert = path.join(dir, 'server.pem');
  if (fs.existsSync(key) && fs.existsSync(cert)) return;
  newKey(key);
  const csr = path.join(dir, 'server.csr');
  openssl(['req', '-new', '-key', key, '-subj', '/O=Tolvane Dev Cloud/CN=localhost', '-out', csr]);
  const san = [...SERVER_NAMES.map((n) => `DNS:${n}`), ...SERVER_IPS.map((ip) => `IP:${ip}`)].join(',');
  signCsr(dir, csr, cert, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${san}`,
  ].join('\n'), 825);
  fs.rmSync(csr, { force: true });
}

// The agent's bundle: the key block, one line feed, then the certificate
// chain (its own certificate first, then the CA).
function ensureAgent(dir) {
  const bundle = path.join(dir, 'agent-bundle.pem');
  if (fs.existsSync(bundle)) return;
  const key = path.join(dir, 'agent.key');
  const cert = path.join(dir, 'agent.pem');
  newKey(key);
  const csr = path.join(dir, 'agent.csr');
  openssl(['req', '-new', '-key', key, '-subj', `/O=${CUSTOMER_ID}/CN=device`, '-out', csr]);
  signCsr(dir, csr, cert, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=clientAuth',
    `subjectAltName=URI:${SPIFFE_ID}`,
  ].join('\n'), 365);
  fs.rmSync(csr, { force: true });
  const chain = fs.readFileSync(cert, 'utf8') + fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8');
  writePrivate(bundle, fs.readFileSync(key, 'utf8') + '\n' + chain);
}

// Creates whatever is missing in dir and returns the paths.
function ensurePki(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o755 });
  ensureCa(dir);
  ensureServer(dir);
  ensureAgent(dir);
  return {
    ca: path.join(dir, 'ca.pem'),
    caKey: path.join(dir, 'ca.key'),
    serverKey: path.join(dir, 'server.key'),
    serverCert: path.join(dir, 'server.pem'),
    bundle: path.join(dir, 'agent-bundle.pem'),
  };
}

module.exports = {
  ensurePki, newKey, signCsr, opensslCmd: openssl, CUSTOMER_ID, DEVICE_ID, SPIFFE_ID, SERVER_NAMES,
};
