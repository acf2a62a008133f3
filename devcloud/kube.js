'use strict';
// A stand-in for the Kubernetes API server: Secrets (core v1) and Leases
// (coordination.k8s.io/v1) of any namespace, with the real API's object
// shapes and Status errors. Every request needs the service account's
// bearer token; every write gets a new resourceVersion; an update that
// carries a stale resourceVersion gets 409 Conflict, a create of an existing
// name 409 AlreadyExists, a missing object 404 NotFound.
//
// It also writes a service-account folder (token, ca.crt, namespace) that an
// agent reads through its ordinary in-cluster configuration.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const NAMESPACE = 'tolvane';
const MAX_OBJECT_BYTES = 3 * 1024 * 1024;

const KINDS = {
  secrets: { kind: 'Secret', apiVersion: 'v1', prefix: '/api/v1' },
  leases: { kind: 'Lease', apiVersion: 'coordination.k8s.io/v1', prefix: '/apis/coordination.k8s.io/v1' },
};

function status(code, reason, message, details) {
  return [code, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason, details, code }];
}

class KubeApi {
  constructor(pki, stateDir) {
    this.dir = path.join(stateDir, 'serviceaccount');
    this.token = crypto.randomBytes(24).toString('hex');
    this.objects = new Map(); // "<resource>/<ns>/<name>" -> object
    this.version = 1000;
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(this.dir, 'token'), this.token, { mode: 0o600 });
    fs.copyFileSync(pki.ca, path.join(this.dir, 'ca.crt'));
    fs.writeFileSync(path.join(this.dir, 'namespace'), NAMESPACE);
  }

  nextVersion() {
    this.version += 1;
    return String(this.version);
  }

  // Returns [status, object].
  handle(req, url, body) {
    if (req.headers.authorization !== `Bearer ${this.token}`) return status(401, 'Unauthorized', 'Unauthorized');
    const m = url.pathname.match(/^(\/api\/v1|\/apis\/coordination\.k8s\.io\/v1)\/namespaces\/([^/]+)\/(secrets|leases)(?:\/([^/]+))?$/);
    if (!m || KINDS[m[3]].prefix !== m[1]) return status(404, 'NotFound', 'the server could not find the requested resource');
    const [, , ns, resource, name] = m;
    const spec = KINDS[resource];
    const key = (n) => `${resource}/${ns}/${n}`;
    const qualified = resource === 'secrets' ? 'secrets' : 'leases.coordination.k8s.io';
    const notFound = (n) => status(404, 'NotFound', `${qualified} "${n}" not found`, { name: n, kind: resource });

    if (req.method === 'GET') {
      if (!name) return [200, { kind: `${spec.kind}List`, apiVersion: spec.apiVersion, metadata: { resourceVersion: String(this.version) }, items: [...this.objects.entries()].filter(([k]) => k.startsWith(`${resource}/${ns}/`)).map(([, v]) => v) }];
      const obj = this.objects.get(key(name));
      return obj ? [200, obj] : notFound(name);
    }
    if (req.method !== 'POST' && req.method !== 'PUT') return status(405, 'MethodNotAllowed', `${req.method} is not supported`);
    if (body.length > MAX_OBJECT_BYTES) return status(413, 'RequestEntityTooLarge', 'the object is too large');
    let obj;
    try {
      obj = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return status(400, 'BadRequest', `the body is not JSON: ${e.message}`);
    }
    if (typeof obj !== 'object' || obj === null || Array.isArray(obj)) return status(400, 'BadRequest', 'expected an object');
    if (obj.kind !== spec.kind || obj.apiVersion !== spec.apiVersion) {
      return status(400, 'BadRequest', `expected kind ${spec.kind} of ${spec.apiVersion}`);
    }
    const meta = obj.metadata;
    if (typeof meta !== 'object' || meta === null || typeof meta.name !== 'string' || meta.name === '') {
      return status(422, 'Invalid', `${spec.kind} is invalid: metadata.name: Required value`);
    }
    if (meta.namespace !== undefined && meta.namespace !== ns) {
      return status(400, 'BadRequest', 'the namespace of the provided object does not match the namespace sent on the request');
    }
    if (resource === 'secrets' && obj.data !== undefined) {
      if (typeof obj.data !== 'object' || obj.data === null) return status(422, 'Invalid', 'data must be a map');
      for (const [k, v] of Object.entries(obj.data)) {
        if (typeof v !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(v) || v.length % 4 !== 0) {
          return status(400, 'BadRequest', `data[${k}] is not base64`);
        }
      }
    }

    if (req.method === 'POST') {
      if (name) return status(405, 'MethodNotAllowed', 'POST goes to the collection');
      if (this.objects.has(key(meta.name))) {
        return status(409, 'AlreadyExists', `${qualified} "${meta.name}" already exists`, { name: meta.name, kind: resource });
      }
      const stored = {
        ...obj,
        metadata: {
          ...meta,
          namespace: ns,
          uid: crypto.randomUUID(),
          resourceVersion: this.nextVersion(),
          creationTimestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
        },
      };
      this.objects.set(key(meta.name), stored);
      return [201, stored];
    }
    // PUT
    if (!name || name !== meta.name) return status(400, 'BadRequest', 'the name of the object does not match the name on the URL');
    const old = this.objects.get(key(name));
    if (!old) return notFound(name);
    if (meta.resourceVersion !== undefined && meta.resourceVersion !== old.metadata.resourceVersion) {
      return status(409, 'Conflict',
        `Operation cannot be fulfilled on ${qualified} "${name}": the object has been modified; please apply your changes to the latest version and try again`,
        { name, kind: resource });
    }
    const stored = {
      ...obj,
      metadata: {
        ...meta,
        namespace: ns,
        uid: old.metadata.uid,
        creationTimestamp: old.metadata.creationTimestamp,
        resourceVersion: this.nextVersion(),
      },
    };
    this.objects.set(key(name), stored);
    return [200, stored];
  }
}

module.exports = { KubeApi, NAMESPACE };
