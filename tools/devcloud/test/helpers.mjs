import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { startDevCloud } from '../lib/server.mjs';

// `options` are startDevCloud's (demo, autoConsent, launcherVersion); `dir` reuses a state folder.
export async function startCloud(options = {}, dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-test-'))) {
  const cloud = await startDevCloud({ ...options, port: 0, stateDir: dir });
  const ca = fs.readFileSync(cloud.caFile);
  // keepDir: the next cloud started on `dir` finds what this one saved there.
  const stop = async ({ keepDir = false } = {}) => {
    await cloud.close();
    if (!keepDir) fs.rmSync(dir, { recursive: true, force: true });
  };

  // One request over HTTPS that trusts only the devcloud CA. `body` objects are sent as JSON.
  const call = (method, target, { token, headers = {}, body } = {}) =>
    new Promise((resolve, reject) => {
      const raw = Buffer.isBuffer(body) || typeof body === 'string';
      const payload = body === undefined || raw ? body : JSON.stringify(body);
      const req = https.request(
        `${cloud.origin}${target}`,
        {
          method,
          ca,
          agent: false,
          headers: {
            ...(token ? { Authorization: `Bearer ${token}` } : {}),
            ...(payload === undefined ? {} : { 'Content-Length': Buffer.byteLength(payload) }),
            ...headers,
          },
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            let json;
            try {
              json = JSON.parse(text);
            } catch {
              json = undefined;
            }
            resolve({ status: res.statusCode, headers: res.headers, text, json });
          });
        },
      );
      req.on('error', reject);
      req.end(payload);
    });
  const admin = async (method, target, body) => {
    const r = await call(method, `/_admin/${target}`, { token: cloud.adminToken, body });
    if (r.status !== 200) throw new Error(`admin ${method} ${target}: ${r.status} ${r.text}`);
    return r.json;
  };
  return { cloud, call, admin, stop, dir };
}

// A signed-in user who owns "o1", is a plain member of "o2" and has an entry without a role for "o3".
export async function seedUser(admin) {
  await admin('POST', 'users', {
    jwt: 'session-1',
    email: 'kim@example.com',
    name: 'Kim',
    organizations: [
      { org_id: 'o1', org_name: 'One', role: 'owner' },
      { org_id: 'o2', role: 'member' },
      { org_id: 'o3' },
      { org_id: 4, role: 'owner' },
    ],
  });
}

export async function workerToken(call, orgId) {
  const r = await call('POST', '/api/auth/worker-token', { token: 'session-1', body: { orgId } });
  return r.json.token;
}
