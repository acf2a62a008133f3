'use strict';
// The node's management endpoint: the service on a customer's node that hands
// out registration tokens to the agent's bootstrap. It is the HTTPS listener
// "mgmt" of server.js (mutual TLS: the client must present the node's
// certificate), and it writes the node configuration file the agent reads:
// STATE/node.conf, with the node's identity, its key pair and this endpoint's
// address. See README.md.

const fs = require('fs');
const path = require('path');
const { newKey, signCsr, opensslCmd, CUSTOMER_ID } = require('./certs');

const LISTENER = 'mgmt';
const FLEET_INSTANCE_ID = 'fi-dev-7';
const TOKEN_PATH = '/api/v1/internal/servicelayer/generateVouchToken';

// The node's key pair, signed by the devcloud CA (made once per state dir).
function ensureNodeKeyPair(dir) {
  const key = path.join(dir, 'node.key');
  const cert = path.join(dir, 'node.pem');
  if (fs.existsSync(key) && fs.existsSync(cert)) return { key, cert };
  newKey(key);
  const csr = path.join(dir, 'node.csr');
  opensslCmd(['req', '-new', '-key', key, '-subj', `/O=${CUSTOMER_ID}/CN=${FLEET_INSTANCE_ID}`, '-out', csr]);
  signCsr(dir, csr, cert, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=clientAuth',
  ].join('\n'), 365);
  fs.rmSync(csr, { force: true });
  return { key, cert };
}

// Writes STATE/node.conf (mode 0600) for the listener's port. The endpoint is
// given without a scheme, as node software usually writes it.
function writeNodeConf(state, port) {
  const kp = ensureNodeKeyPair(state);
  const conf = {
    customerID: CUSTOMER_ID,
    fleetInstanceID: FLEET_INSTANCE_ID,
    managementHttpsEndpoint: `127.0.0.1:${port}`,
    nodePrivateKeyPem: fs.readFileSync(kp.key, 'utf8'),
    nodePublicKeyPem: fs.readFileSync(kp.cert, 'utf8'),
  };
  const file = path.join(state, 'node.conf');
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify(conf, null, 2) + '\n', { mode: 0o600 });
  fs.renameSync(tmp, file);
  return file;
}

// The legacy three-field registration token for the credential listener.
function legacyToken(vouchPort) {
  const url = Buffer.from(`https://127.0.0.1:${vouchPort}`).toString('base64');
  return `${url}:dev-7:devcloud-registration-key`;
}

function json(res, status, obj) {
  const body = Buffer.from(JSON.stringify(obj) + '\n');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

// Answers a request on the mgmt listener; returns false for paths it does
// not serve (the caller's generic endpoints then apply).
function route(cloud, req, res, url, body, cert) {
  if (url.pathname !== TOKEN_PATH) return false;
  if (req.method !== 'POST') {
    json(res, 405, { error: 'method not allowed' });
    return true;
  }
  if (!cert?.authorized) {
    json(res, 401, { error: 'a valid client certificate is required' });
    return true;
  }
  if (cert.cn !== FLEET_INSTANCE_ID) {
    json(res, 403, { error: `certificate is not the node ${FLEET_INSTANCE_ID}` });
    return true;
  }
  if (req.headers['customer-id'] !== CUSTOMER_ID) {
    json(res, 403, { error: `customer-id must be ${CUSTOMER_ID}` });
    return true;
  }
  if (!/^application\/json\b/.test(req.headers['content-type'] || '')) {
    json(res, 415, { error: 'Content-Type must be application/json' });
    return true;
  }
  let doc;
  try {
    doc = JSON.parse(body.toString('utf8'));
  } catch (e) {
    json(res, 400, { error: `bad JSON: ${e.message}` });
    return true;
  }
  if (doc?.servicePointID !== FLEET_INSTANCE_ID) {
    json(res, 400, { error: `servicePointID must be ${FLEET_INSTANCE_ID}` });
    return true;
  }
  json(res, 200, { vouchToken: legacyToken(cloud.ports.vouch) });
  return true;
}

module.exports = { LISTENER, FLEET_INSTANCE_ID, TOKEN_PATH, route, writeNodeConf, legacyToken };
