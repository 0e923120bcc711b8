// Who may call what: session JWTs on the web routes, worker tokens on the worker routes.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { signJws, newP256Key, nowSeconds, verifyJws } from '../lib/tokens.mjs';
import { seedUser, startCloud, workerToken } from './helpers.mjs';

let t;
before(async () => {
  t = await startCloud();
  await seedUser(t.admin);
});
after(() => t.stop());

describe('session JWT on web routes', () => {
  const cases = [
    ['GET', '/api/me/organizations'],
    ['POST', '/api/auth/worker-token'],
    ['GET', '/api/desktop/claude-token'],
    ['GET', '/api/desktop/poll'],
    ['POST', '/api/desktop/result'],
    ['GET', '/api/gw/pages?q=x'],
  ];
  for (const [method, target] of cases) {
    for (const [label, token] of [['missing', undefined], ['unknown', 'session-x'], ['admin token', null]]) {
      test(`${method} ${target} with ${label} token is 401`, async () => {
        const r = await t.call(method, target, { token: token === null ? t.cloud.adminToken : token, body: {} });
        assert.equal(r.status, 401);
        assert.deepEqual(r.json, { error: 'unauthorized' });
      });
    }
  }

  test('the sign-in exchange needs no session', async () => {
    await t.admin('POST', 'google-codes', { code: 'c1', response: { jwt: 'session-1', user: { name: 'Kim' } } });
    const r = await t.call('POST', '/api/auth/google/desktop', { body: { code: 'c1', code_verifier: 'v' } });
    assert.equal(r.status, 200);
    assert.equal(r.json.jwt, 'session-1');
    const unknown = await t.call('POST', '/api/auth/google/desktop', { body: { code: 'nope' } });
    assert.deepEqual([unknown.status, unknown.json], [400, { error: 'invalid_grant' }]);
  });

  test('admin routes refuse anything but the admin token', async () => {
    for (const token of [undefined, 'session-1', `${t.cloud.adminToken}x`]) {
      assert.equal((await t.call('GET', '/_admin/requests', { token })).status, 401);
    }
  });
});

describe('worker tokens', () => {
  test('are issued only for string org ids the user belongs to, with the entry role or "member"', async () => {
    const cases = [
      ['o1', 200, 'owner'],
      ['o2', 200, 'member'],
      ['o3', 200, 'member'],
      ['o9', 403],
      [4, 403],
    ];
    for (const [orgId, status, role] of cases) {
      const r = await t.call('POST', '/api/auth/worker-token', { token: 'session-1', body: { orgId } });
      assert.equal(r.status, status, `orgId ${orgId}`);
      if (status !== 200) continue;
      assert.equal(r.json.expiresIn, 900);
      const { payload } = verifyJws(r.json.token, t.cloud.keys.workerKey.publicKey);
      assert.equal(payload.sub, 'kim@example.com');
      assert.equal(payload.org, orgId);
      assert.equal(payload.role, role);
      assert.equal(payload.exp - payload.iat, 900);
    }
  });

  test('worker routes check signature, expiry and org', async () => {
    const good = await workerToken(t.call, 'o1');
    const [h, p] = good.split('.');
    const ownerClaims = { sub: 'x', org: 'o1', role: 'owner', exp: nowSeconds() + 60 };
    const forged = signJws({ alg: 'ES256', typ: 'JWT' }, ownerClaims, newP256Key().privateKey);
    const swapped = `${h}.${Buffer.from(JSON.stringify(ownerClaims)).toString('base64url')}.${good.split('.')[2]}`;
    const expired = (await t.admin('POST', 'worker-tokens', { org: 'o1', role: 'owner', exp: nowSeconds() - 1 })).token;
    const cases = [
      ['valid', good, 'o1', 200],
      ['valid, other org queried', good, 'o2', 403],
      ['valid, no orgId', good, null, 403],
      ['none', undefined, 'o1', 401],
      ['session JWT', 'session-1', 'o1', 401],
      ['signed by another key', forged, 'o1', 401],
      ['expired', expired, 'o1', 401],
      ['payload swapped', swapped, 'o1', 401],
      ['signature cut', `${h}.${p}.`, 'o1', 401],
    ];
    for (const [label, token, orgId, status] of cases) {
      const q = orgId === null ? '' : `?orgId=${orgId}`;
      const r = await t.call('GET', `/db-connections${q}`, { token });
      assert.equal(r.status, status, label);
    }
  });

  test('changing connections needs an owner or admin role', async () => {
    const member = await workerToken(t.call, 'o2');
    const admin = (await t.admin('POST', 'worker-tokens', { org: 'o2', role: 'admin' })).token;
    const upper = (await t.admin('POST', 'worker-tokens', { org: 'o2', role: 'Admin' })).token;
    const body = { connectionRef: 'erp', engine: 'mssql', displayName: 'ERP' };
    assert.equal((await t.call('POST', '/db-connections?orgId=o2', { token: member, body })).status, 403);
    assert.equal((await t.call('POST', '/db-connections?orgId=o2', { token: upper, body })).status, 403);
    assert.equal((await t.call('DELETE', '/db-connections/erp?orgId=o2', { token: member })).status, 403);
    assert.equal((await t.call('POST', '/db-connections?orgId=o2', { token: admin, body })).status, 200);
    assert.equal((await t.call('DELETE', '/db-connections/erp?orgId=o2', { token: admin })).status, 200);
  });
});

describe('execution leases', () => {
  const decode = (part) => JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));

  test('are ES256 over r||s with the published key and carry only the claims asked for', async () => {
    const { leasePubJwk } = await t.admin('GET', 'lease-key');
    const key = crypto.createPublicKey({ key: leasePubJwk, format: 'jwk' });
    const es256 = { alg: 'ES256', typ: 'JWT' };
    const all = { org: 'o1', dept: 'd', binding_id: 'b', jti: 'j1', scopes: 'a  b', ttlSeconds: 60 };
    // [claims asked for, expected header, expected payload members, expected lifetime or null for a fixed exp]
    const cases = [
      [{}, es256, ['iat', 'exp'], 300],
      [all, es256, ['org', 'dept', 'binding_id', 'jti', 'scopes', 'iat', 'exp'], 60],
      [{ jti: 'j2', header: { typ: 'JWT' }, exp: 123 }, { typ: 'JWT' }, ['jti', 'iat', 'exp'], null],
    ];
    for (const [claims, header, keys, ttl] of cases) {
      const r = await t.admin('POST', 'leases', claims);
      assert.deepEqual(r.leasePubJwk, leasePubJwk);
      const [h, p, sig] = r.token.split('.');
      assert.equal(Buffer.from(sig, 'base64url').length, 64);
      assert.ok(!/[=+/]/.test(r.token));
      const signed = Buffer.from(`${h}.${p}`);
      assert.ok(crypto.verify('sha256', signed, { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(sig, 'base64url')));
      assert.deepEqual(decode(h), header);
      const payload = decode(p);
      assert.deepEqual(Object.keys(payload), keys);
      if (ttl === null) assert.equal(payload.exp, 123);
      else assert.equal(payload.exp - payload.iat, ttl);
      for (const k of ['org', 'dept', 'binding_id', 'jti', 'scopes']) {
        if (k in claims) assert.equal(payload[k], claims[k]);
      }
    }
  });

  test('revocations are recorded', async () => {
    await t.admin('POST', 'leases/revoke', { jti: 'j1' });
    assert.deepEqual((await t.admin('GET', 'leases/revocations')).map((r) => r.jti), ['j1']);
  });
});
