// The program as a fixture starts it: the ready line, the certificate, the redacted log, the exit.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { once } from 'node:events';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('../devcloud.mjs', import.meta.url));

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
  for (const secret of [ready.adminToken, 'sess-secret-jwt', 'pw-secret-1', 'cs-secret-2', 'q-secret-3']) {
    assert.ok(!err.includes(secret), `log shows ${secret}`);
  }
  // It made its own state folder, so it removes it.
  assert.ok(!fs.existsSync(ready.caFile));
});
