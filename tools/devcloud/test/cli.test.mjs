// The program as a fixture and `scripts/dev.sh run` start it: the ready line, the certificate, the redacted
// log, the exit, the demo options; and the demo browser that consents for a headless run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { once } from 'node:events';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('../devcloud.mjs', import.meta.url));
const browser = fileURLToPath(new URL('../demo-browser.mjs', import.meta.url));

test('prints one ready line, serves with its CA, logs without secrets and ends with its stdin', async () => {
  const child = spawn(process.execPath, [script, '--log', '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  child.stdout.on('data', (d) => (out += d));
  while (!out.includes('\n')) await once(child.stdout, 'data');
  const ready = JSON.parse(out.trim());
  assert.deepEqual(Object.keys(ready), ['ready', 'port', 'origin', 'caFile', 'adminToken']);
  assert.equal(ready.origin, `https://127.0.0.1:${ready.port}`);
  const ca = fs.readFileSync(ready.caFile);

  // The certificate names localhost as well as the address.
  for (const host of ['127.0.0.1', 'localhost']) {
    const status = await new Promise((resolve, reject) => {
      const body = JSON.stringify({
        jwt: 'sess-secret-jwt',
        email: 'e',
        organizations: [],
        password: 'pw-secret-1',
        code: 'code-secret-4',
        nested: { client_secret: 'cs-secret-2' },
      });
      const headers = { Authorization: `Bearer ${ready.adminToken}`, 'Content-Length': Buffer.byteLength(body) };
      const req = https.request(
        `https://${host}:${ready.port}/_admin/users?token=q-secret-3`,
        { method: 'POST', ca, headers },
        (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        },
      );
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(status, 200);
  }

  child.stdin.end();
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
  assert.equal(out.trim().split('\n').length, 1);
  assert.match(err, /POST \/_admin\/users/);
  const secrets = [ready.adminToken, 'sess-secret-jwt', 'pw-secret-1', 'cs-secret-2', 'q-secret-3', 'code-secret-4'];
  for (const secret of secrets) {
    assert.ok(!err.includes(secret), `log shows ${secret}`);
  }
  // It made its own state folder, so it removes it.
  assert.ok(!fs.existsSync(ready.caFile));
});

// Starts the program with `args`; {child, ready} once its ready line is out.
async function startProgram(args) {
  const child = spawn(process.execPath, [script, ...args, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  while (!out.includes('\n')) await once(child.stdout, 'data');
  return { child, ready: JSON.parse(out.trim()) };
}

function httpsJson(url, ca, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const headers = payload === undefined ? {} : { 'Content-Length': Buffer.byteLength(payload) };
    const req = https.request(url, { method: payload === undefined ? 'GET' : 'POST', ca, headers }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(payload);
  });
}

test('--demo and --launcher-version: the demo browser signs in through the consent form', async () => {
  const { child, ready } = await startProgram(['--demo', '--launcher-version', '1.2.3']);
  const ca = fs.readFileSync(ready.caFile);
  // The app's loopback listener, which the browser is sent back to.
  const targets = [];
  const app = http.createServer((req, res) => {
    targets.push(req.url);
    res.end('signed in');
  });
  app.listen(0, '127.0.0.1');
  await once(app, 'listening');
  const redirectUri = `http://127.0.0.1:${app.address().port}/`;
  const verifier = crypto.randomBytes(48).toString('base64url');
  const consentUrl = (redirect) =>
    `${ready.origin}/o/oauth2/v2/auth?client_id=c&redirect_uri=${encodeURIComponent(redirect)}` +
    `&response_type=code&scope=openid%20email%20profile` +
    `&code_challenge=${crypto.createHash('sha256').update(verifier).digest('base64url')}` +
    '&code_challenge_method=S256&access_type=offline&prompt=select_account';
  const browse = (url, env) =>
    new Promise((resolve) => {
      const options = { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] };
      const b = spawn(process.execPath, [browser, url], options);
      let err = '';
      b.stderr.on('data', (d) => (err += d));
      b.on('close', (code) => resolve({ code, err }));
    });
  try {
    // [label, redirect URI, trusted CA or none, exit code, what it says]
    const cases = [
      ['CA not trusted', redirectUri, undefined, 1, /certificate/],
      ['request refused', 'http://localhost:1/', ready.caFile, 1, /answered 400/],
      ['signs in', redirectUri, ready.caFile, 0, /^$/],
    ];
    for (const [label, redirect, caFile, code, says] of cases) {
      const r = await browse(consentUrl(redirect), { SSL_CERT_FILE: caFile ?? '' });
      assert.equal(r.code, code, label);
      assert.match(r.err, says, label);
    }
    assert.equal(targets.length, 1);
    assert.match(targets[0], /^\/\?code=4%2F0[\w-]+$/);

    const code = decodeURIComponent(targets[0].slice('/?code='.length));
    const body = { code, code_verifier: verifier, redirect_uri: redirectUri };
    const signedIn = await httpsJson(`${ready.origin}/api/auth/google/desktop`, ca, body);
    assert.deepEqual([signedIn.status, signedIn.json.user.email], [200, 'demo@example.com']);
    assert.deepEqual((await httpsJson(`${ready.origin}/launcher/portable-latest.json?t=1`, ca)).json, {
      version: '1.2.3',
    });
  } finally {
    app.close();
    child.stdin.end();
    await once(child, 'exit');
  }
});

test('refuses a launcher version that is not a version', async () => {
  const child = spawn(process.execPath, [script, '--launcher-version', 'latest'], { stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  assert.equal(code, 2);
});
