// Checks the Kubernetes manifests of a folder:
//  1. every file parses as YAML (duplicate keys are errors);
//  2. every object validates against the Kubernetes schema of its kind
//     (kubernetes-models);
//  3. no object carries a field its kind does not have: the objects are
//     type-checked as TypeScript object literals against the models' types,
//     which catches misspelt keys that the schema check lets through;
//  4. the objects agree with each other and with what the agent needs
//     (checkAgent below).
// Usage: node check-manifests.mjs [--no-types] DIR   (--no-types skips step 3,
// the slow one)
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import YAML from "yaml";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const withTypes = !args.includes("--no-types");
const dir = args.filter((a) => a !== "--no-types")[0];
if (!dir) {
  console.error("usage: node check-manifests.mjs [--no-types] DIR");
  process.exit(2);
}

const problems = [];
const objects = []; // { where, obj }

// 1. parse
const files = fs.readdirSync(dir).filter((f) => /\.ya?ml$/.test(f)).sort();
if (files.length === 0) problems.push(`${dir}: no manifests`);
for (const file of files) {
  const text = fs.readFileSync(path.join(dir, file), "utf8");
  const docs = YAML.parseAllDocuments(text, { uniqueKeys: true, prettyErrors: true });
  docs.forEach((doc, i) => {
    for (const e of [...doc.errors, ...doc.warnings]) problems.push(`${file}: ${e.message}`);
    const obj = doc.toJS();
    if (obj === null || obj === undefined) return;
    objects.push({ where: docs.length > 1 ? `${file}#${i}` : file, obj });
  });
}

// 2. schema
const modules = new Map();
async function modelOf(apiVersion, kind) {
  if (!modules.has(apiVersion)) {
    try {
      modules.set(apiVersion, await import(`kubernetes-models/${apiVersion}`));
    } catch {
      modules.set(apiVersion, null);
    }
  }
  const mod = modules.get(apiVersion);
  return mod && typeof mod[kind] === "function" ? mod[kind] : null;
}
for (const { where, obj } of objects) {
  if (typeof obj !== "object" || !obj.apiVersion || !obj.kind) {
    problems.push(`${where}: not a Kubernetes object (apiVersion and kind are required)`);
    continue;
  }
  const Model = await modelOf(obj.apiVersion, obj.kind);
  if (!Model) {
    problems.push(`${where}: unknown kind ${obj.kind} in ${obj.apiVersion}`);
    continue;
  }
  try {
    new Model(obj).validate();
  } catch (e) {
    problems.push(`${where}: ${obj.kind} ${obj.metadata?.name ?? "?"}: ${e.message}`);
  }
}

// 3. unknown fields
const typed = !withTypes ? [] : objects.filter(({ obj }) => modules.get(obj.apiVersion)?.[obj.kind]);
if (typed.length > 0) {
  const tmp = fs.mkdtempSync(path.join(here, ".tmp-"));
  try {
    const lines = [];
    const owner = []; // line number (1-based) -> where
    typed.forEach(({ where, obj }, i) => {
      lines.push(
        `import type { I${obj.kind} as T${i} } from "kubernetes-models/${obj.apiVersion}/${obj.kind}";`,
      );
      owner.push(where);
    });
    typed.forEach(({ where, obj }, i) => {
      const body = JSON.stringify(obj, null, 1).split("\n");
      body[0] = `export const m${i}: T${i} = ${body[0]}`;
      body[body.length - 1] += ";";
      for (const l of body) {
        lines.push(l);
        owner.push(where);
      }
    });
    const ts = path.join(tmp, "manifests.ts");
    fs.writeFileSync(ts, lines.join("\n") + "\n");
    const tsc = path.join(here, "node_modules", "typescript", "bin", "tsc");
    try {
      execFileSync(
        process.execPath,
        [tsc, "--noEmit", "--strict", "--skipLibCheck", "--module", "nodenext",
          "--moduleResolution", "nodenext", "--target", "es2022", "--pretty", "false", ts],
        { cwd: here, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] },
      );
    } catch (e) {
      const out = `${e.stdout ?? ""}${e.stderr ?? ""}`.trim();
      if (!out) problems.push(`type check failed: ${e.message}`);
      for (const line of out.split("\n")) {
        const m = /manifests\.ts\((\d+),\d+\): (.*)$/.exec(line);
        problems.push(m ? `${owner[Number(m[1]) - 1] ?? "?"}: ${m[2]}` : line);
      }
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// 4. the agent's needs
const find = (kind) => objects.map((o) => o.obj).filter((o) => o.kind === kind);
function checkAgent() {
  const out = [];
  const deployments = find("Deployment");
  if (deployments.length !== 1) return [`expected one Deployment, found ${deployments.length}`];
  const dep = deployments[0];
  const ns = dep.metadata?.namespace;
  for (const { where, obj } of objects) {
    if (obj.kind !== "Namespace" && obj.metadata?.namespace !== ns) {
      out.push(`${where}: namespace ${obj.metadata?.namespace} differs from the Deployment's ${ns}`);
    }
  }
  const pod = dep.spec?.template?.spec ?? {};
  const c = (pod.containers ?? [])[0] ?? {};
  const env = new Map((c.env ?? []).map((e) => [e.name, e]));

  if (dep.spec?.replicas !== 2) out.push("Deployment: replicas is not 2");

  // Only these values give the agent its Secret and Lease clients.
  const de = env.get("DEPLOYED_ENVIRONMENT")?.value;
  if (de !== "GDC" && de !== "RDC") out.push(`DEPLOYED_ENVIRONMENT is ${de}, not GDC or RDC`);
  const field = (n) => env.get(n)?.valueFrom?.fieldRef?.fieldPath;
  if (field("POD_NAME") !== "metadata.name") out.push("POD_NAME is not the pod's name");
  if (field("POD_NAMESPACE") !== "metadata.namespace") out.push("POD_NAMESPACE is not the pod's namespace");
  const token = env.get("VOUCH_TOKEN")?.valueFrom?.secretKeyRef;
  if (!token?.name || !token?.key) out.push("VOUCH_TOKEN does not come from a Secret");
  if (env.get("VOUCH_TOKEN")?.value !== undefined) out.push("VOUCH_TOKEN is written into the manifest");

  // The Role must allow exactly what the agent does with the Secret and
  // Lease named by CLIENT_CERT_SECRET, and nothing else.
  const secretName = env.get("CLIENT_CERT_SECRET")?.value;
  if (!secretName) out.push("CLIENT_CERT_SECRET is not set");
  const sa = pod.serviceAccountName;
  const bindings = find("RoleBinding").filter((b) =>
    (b.subjects ?? []).some((s) => s.kind === "ServiceAccount" && s.name === sa && s.namespace === ns));
  if (!find("ServiceAccount").some((s) => s.metadata?.name === sa)) out.push(`no ServiceAccount ${sa}`);
  if (bindings.length === 0) out.push(`no RoleBinding for the ServiceAccount ${sa}`);
  const roles = bindings.map((b) => {
    if (b.roleRef?.kind !== "Role") out.push(`RoleBinding ${b.metadata?.name} binds a ${b.roleRef?.kind}, not a Role`);
    return find("Role").find((r) => r.metadata?.name === b.roleRef?.name);
  });
  const need = [
    ["", "secrets", "get"], ["", "secrets", "create"], ["", "secrets", "update"],
    ["coordination.k8s.io", "leases", "get"], ["coordination.k8s.io", "leases", "create"],
    ["coordination.k8s.io", "leases", "update"],
  ];
  const rules = roles.flatMap((r) => r?.rules ?? []);
  for (const [group, res, verb] of need) {
    const ok = rules.some((r) => r.apiGroups?.includes(group) && r.resources?.includes(res) &&
      r.verbs?.includes(verb) && (!r.resourceNames || r.resourceNames.includes(secretName)));
    if (!ok) out.push(`the Role does not allow ${verb} on ${res} named ${secretName}`);
  }
  for (const r of rules) {
    for (const g of r.apiGroups ?? []) for (const res of r.resources ?? []) for (const v of r.verbs ?? []) {
      if (!need.some(([ng, nr, nv]) => ng === g && nr === res && nv === v)) {
        out.push(`the Role allows more than the agent needs: ${v} on ${g || "core"}/${res}`);
      }
    }
  }

  // Probes on /health of the health port, scraped there too.
  const health = (c.ports ?? []).find((p) => p.name === "health")?.containerPort;
  for (const probe of ["livenessProbe", "readinessProbe"]) {
    const g = c[probe]?.httpGet;
    if (g?.path !== "/health" || (g.port !== "health" && g.port !== health)) {
      out.push(`${probe} is not on /health of the health port`);
    }
  }
  const ann = dep.spec?.template?.metadata?.annotations ?? {};
  if (ann["prometheus.io/scrape"] !== "true" || Number(ann["prometheus.io/port"]) !== health ||
      ann["prometheus.io/path"] !== "/metrics") {
    out.push("the scrape annotations do not name /metrics on the health port");
  }
  if (!c.resources?.requests?.cpu || !c.resources?.requests?.memory) out.push("no resource requests");

  // Read-only root; the bundle paths of the configuration lie in a writable
  // volume, and the configuration file is the one the agent is told to read.
  if (c.securityContext?.readOnlyRootFilesystem !== true) out.push("the root file system is writable");
  const args = c.args ?? [];
  const cfgPath = args[args.indexOf("-config-path") + 1];
  const mounts = c.volumeMounts ?? [];
  const under = (p, m) => p === m.mountPath || p.startsWith(m.mountPath.replace(/\/$/, "") + "/");
  const cfgMount = cfgPath && mounts.find((m) => under(cfgPath, m));
  const cfgVolume = cfgMount && (pod.volumes ?? []).find((v) => v.name === cfgMount.name);
  const cm = cfgVolume?.configMap && find("ConfigMap").find((m) => m.metadata?.name === cfgVolume.configMap.name);
  const cfgText = cm?.data?.[path.relative(cfgMount.mountPath, cfgPath)];
  if (cfgText === undefined) {
    out.push(`-config-path ${cfgPath} is not a file of a ConfigMap mounted in the container`);
    return out;
  }
  let cfg;
  try {
    cfg = YAML.parse(cfgText.replaceAll("{{ .VOUCH_TOKEN }}", "token"), { uniqueKeys: true });
  } catch (e) {
    out.push(`the configuration in ConfigMap ${cm.metadata.name} does not parse: ${e.message}`);
    return out;
  }
  if (!String(cfg?.vouch?.token ?? "").includes("token")) out.push("the configuration does not take the token from VOUCH_TOKEN");
  for (const key of ["current-certificate-path", "new-certificate-path"]) {
    const p = cfg?.vouch?.[key];
    const m = p && mounts.find((mm) => under(p, mm));
    if (!m || m.readOnly) out.push(`vouch.${key} ${p} is not in a writable volume`);
  }
  if (!(cfg?.vouch?.["http-timeout"] > 0)) out.push("vouch.http-timeout is not set: requests would have no time limit");
  return out;
}
if (problems.length === 0) problems.push(...checkAgent());

for (const p of problems) console.error(`FAIL ${p}`);
if (problems.length > 0) process.exit(1);
console.log(`${objects.length} objects in ${files.length} files: valid`);
