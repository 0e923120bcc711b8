// The worker socket: who may connect, binding and registration, what the cloud answers, pushes and records,
// and the ways tests make it misbehave.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import tls from 'node:tls';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import WebSocket from 'ws';
import { newP256Key, nowSeconds, publicJwk, signJws, verifyJws } from '../lib/tokens.mjs';
import { DEFAULT_REJECT_MESSAGE, thumbprint } from '../lib/worker-socket.mjs';
import { startCloud } from './helpers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let t;
let ca;
let lines;
const clients = [];
before(async () => {
  lines = [];
  t = await startCloud({ log: (line) => lines.push(line) });
  ca = fs.readFileSync(t.cloud.caFile);
});
after(() => t.stop());
beforeEach(() => t.admin('POST', 'reset'));
afterEach(async () => {
  for (const c of clients.splice(0)) c.ws.terminate();
  await until(() => connections(), (open) => open.length === 0);
});

// A connected test client that queues what it receives.
class Client {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiting = null;
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        msg = { raw: text };
      }
      this.queue.push(msg);
      this.waiting?.();
    });
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: `${reason}` })));
    ws.on('close', () => this.waiting?.());
  }

  send(frame) {
    this.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
  }

  // The next message, or null when none comes within `ms`.
  async next(ms = 3000) {
    const deadline = Date.now() + ms;
    while (this.queue.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0 || this.ws.readyState === WebSocket.CLOSED) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiting = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiting = null;
    }
    return this.queue.shift();
  }
}

const tokenFor = async (org, claims = {}) =>
  (await t.admin('POST', 'worker-tokens', { org, sub: 'kim', ...claims })).token;

// {status: 101, client} once open, or {status} of a refused upgrade.
function open(query, path = '/ws/v2') {
  return new Promise((resolve) => {
    const ws = new WebSocket(`wss://127.0.0.1:${t.cloud.port}${path}${query}`, { ca });
    ws.on('error', () => {});
    ws.on('unexpected-response', (req, res) => {
      req.destroy();
      resolve({ status: res.statusCode });
    });
    ws.on('open', () => {
      const client = new Client(ws);
      clients.push(client);
      resolve({ status: 101, client });
    });
  });
}

async function connect(org = 'o1', claims = {}) {
  const { status, client } = await open(`?token=${encodeURIComponent(await tokenFor(org, claims))}`);
  assert.equal(status, 101);
  return client;
}

const sign = (privateKey, text, dsaEncoding = 'ieee-p1363') =>
  crypto.sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding }).toString('base64url');

async function bind(client, key, publicKeyJwk = publicJwk(key.publicKey)) {
  client.send({ type: 'bind_challenge', publicKeyJwk });
  const ok = await client.next();
  assert.equal(ok?.type, 'bind_challenge_ok');
  return ok.nonce;
}

const register = (client, deviceId, bindProof) =>
  client.send({ type: 'register', role: 'pc', deviceId, machineName: `m-${deviceId}`, appVersion: '1.2.3', bindProof });

// A PC that binds with a valid proof and registers; its client and the "registered" answer.
async function pc(org, deviceId) {
  const client = await connect(org);
  const key = newP256Key();
  const nonce = await bind(client, key);
  register(client, deviceId, { nonce, signature: sign(key.privateKey, nonce) });
  const registered = await client.next();
  return { client, key, registered };
}

async function until(read, ok, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > deadline) assert.fail(`timed out; last: ${JSON.stringify(value).slice(0, 400)}`);
    await sleep(20);
  }
}

const connections = (all = false) => t.admin('GET', `ws/connections${all ? '?all=1' : ''}`);
const adminCall = (method, target, body) => t.call(method, `/_admin/${target}`, { token: t.cloud.adminToken, body });

describe('upgrade', () => {
  test('needs a valid worker token in the query and binds the connection to its org and sub', async () => {
    const other = newP256Key();
    const claims = { sub: 'kim', org: 'o1', role: 'member', exp: nowSeconds() + 60 };
    const cases = [
      ['no token', '', 401],
      ['garbage', '?token=abc', 401],
      ['signed by another key', `?token=${signJws({ alg: 'ES256' }, claims, other.privateKey)}`, 401],
      ['expired', `?token=${await tokenFor('o1', { exp: nowSeconds() - 1 })}`, 401],
      ['valid', `?token=${encodeURIComponent(await tokenFor('o1', { sub: 'lee', role: 'owner' }))}`, 101],
    ];
    for (const [label, query, status] of cases) {
      assert.equal((await open(query)).status, status, label);
    }
    assert.equal((await open(`?token=${await tokenFor('o1')}`, '/ws/v3')).status, 404);
    const [conn] = await connections();
    assert.deepEqual([conn.org, conn.sub, conn.role, conn.registered, conn.bound], ['o1', 'lee', 'owner', false, null]);
  });
});

describe('bind and register', () => {
  test('the bind answer is a fresh 32-byte base64url nonce unless scripted otherwise', async () => {
    const cases = [
      ['normal', (n) => /^[A-Za-z0-9_-]{43}$/.test(n), 0],
      ['empty', (n) => n === '', 0],
      [{ nonce: 'a+b' }, (n) => n === 'a+b', 0],
      [{ delayMs: 400 }, (n) => n.length === 43, 400],
    ];
    const seen = new Set();
    for (const [bindAnswer, valid, delay] of cases) {
      await t.admin('POST', 'ws/settings', { bindAnswer });
      const client = await connect();
      const started = Date.now();
      client.send({ type: 'bind_challenge', publicKeyJwk: publicJwk(newP256Key().publicKey) });
      const ok = await client.next();
      assert.equal(ok.type, 'bind_challenge_ok', JSON.stringify(bindAnswer));
      assert.ok(valid(ok.nonce), `${JSON.stringify(bindAnswer)}: ${ok.nonce}`);
      assert.ok(Date.now() - started >= delay - 20, JSON.stringify(bindAnswer));
      assert.ok(!seen.has(ok.nonce));
      seen.add(ok.nonce);
    }
    await t.admin('POST', 'ws/settings', { bindAnswer: 'none' });
    const silent = await connect();
    silent.send({ type: 'bind_challenge', publicKeyJwk: publicJwk(newP256Key().publicKey) });
    assert.equal(await silent.next(400), null);
  });

  test('register records the PC and whether its proof signs this connection’s nonce', async () => {
    const key = newP256Key();
    const signed = (text) => ({ nonce: text, signature: sign(key.privateKey, text) });
    const cases = [
      ['valid', (nonce) => ({ nonce, signature: sign(key.privateKey, nonce) }), true, null],
      ['no proof', () => undefined, false, null],
      ['other key', (nonce) => ({ nonce, signature: sign(newP256Key().privateKey, nonce) }), 'invalid', 'signature'],
      ['DER signature', (nonce) => ({ nonce, signature: sign(key.privateKey, nonce, 'der') }), 'invalid', 'signature'],
      ['signature over other bytes', (nonce) => ({ ...signed(`${nonce}x`), nonce }), 'invalid', 'signature'],
      ['nonce not issued here', () => signed('abc'), 'invalid', 'nonce_mismatch'],
      ['malformed', () => ({ nonce: 'abc' }), 'invalid', 'malformed'],
      ['no challenge', null, 'invalid', 'no_challenge'],
      ['key off the curve', (nonce) => signed(nonce), 'invalid', 'bad_key', { ...publicJwk(key.publicKey), y: 'AAAA' }],
    ];
    for (const [label, proof, bound, bindError, jwk] of cases) {
      const client = await connect('o-bind');
      const nonce = proof ? await bind(client, key, jwk) : null;
      register(client, label, proof ? proof(nonce) : signed('abc'));
      assert.deepEqual(await client.next(), { type: 'registered' }, label);
      const conn = (await connections()).find((c) => c.deviceId === label);
      assert.deepEqual(
        [conn.registered, conn.bound, conn.bindError, conn.machineName, conn.appVersion],
        [true, bound, bindError, `m-${label}`, '1.2.3'],
        label,
      );
    }
  });
});

describe('answers and records', () => {
  test('every received frame is logged in order; ping is answered with pong, status is recorded', async () => {
    const { client } = await pc('o1', 'dev-a');
    client.send({ type: 'desktop_status', online: true });
    client.send('not json');
    client.send({ type: 'ping' });
    assert.deepEqual(await client.next(), { type: 'pong' });
    client.send({ type: 'command_progress', id: 'c1', text: '진행' });
    client.send({ type: 'result', id: 'c1', deviceId: 'dev-a', status: 'ok', result: { n: 1 }, error: null });
    const frames = await until(
      () => t.admin('GET', 'ws/frames'),
      (f) => f.length === 7,
    );
    const types = frames.map((f) => f.frame?.type ?? `raw:${f.raw}`);
    assert.deepEqual(types, [
      'bind_challenge',
      'register',
      'desktop_status',
      'raw:not json',
      'ping',
      'command_progress',
      'result',
    ]);
    assert.deepEqual(
      frames.map((f) => f.seq),
      [...frames.keys()].map((i) => frames[0].seq + i),
    );
    const [conn] = await connections();
    assert.ok(frames.every((f) => f.connection === conn.id));
    assert.equal(conn.online, true);
    assert.deepEqual(
      (await t.admin('GET', 'ws/frames?type=result')).map((f) => f.frame.id),
      ['c1'],
    );
    const { results } = await t.admin('GET', 'ws/results');
    const { at, ...recorded } = results[0];
    assert.equal(results.length, 1);
    assert.ok(Number.isInteger(at));
    assert.deepEqual(recorded, {
      connection: conn.id,
      id: 'c1',
      deviceId: 'dev-a',
      status: 'ok',
      result: { n: 1 },
      error: null,
    });
    await t.admin('DELETE', 'ws/frames');
    assert.deepEqual(await t.admin('GET', 'ws/frames'), []);
  });

  test('the admin reset forgets settings, frames and results', async () => {
    await t.admin('POST', 'ws/settings', { leases: true, singlePc: true });
    const { client } = await pc('o1', 'dev-a');
    client.send({ type: 'result', id: 'x' });
    await until(() => t.admin('GET', 'ws/results'), (r) => r.results.length === 1);
    await t.admin('POST', 'reset');
    assert.deepEqual(await t.admin('GET', 'ws/settings'), {
      bindAnswer: 'normal',
      singlePc: false,
      rejectMessage: DEFAULT_REJECT_MESSAGE,
      leases: false,
      leaseTtlSeconds: 300,
      leaseDept: null,
      readsFrames: true,
    });
    assert.deepEqual([await t.admin('GET', 'ws/frames'), (await t.admin('GET', 'ws/results')).results], [[], []]);
    assert.equal((await connections()).length, 1);
  });
});

describe('leases', () => {
  const claimsOf = (lease) => verifyJws(lease, t.cloud.keys.leaseKey.publicKey).payload;

  test('registered and lease_renewed carry fresh leases only while leases are on', async () => {
    await t.admin('POST', 'ws/settings', { leases: true, leaseTtlSeconds: 120 });
    const { client, key, registered } = await pc('o1', 'dev-a');
    assert.deepEqual(registered.leasePubJwk, (await t.admin('GET', 'lease-key')).leasePubJwk);
    const first = claimsOf(registered.lease);
    assert.deepEqual(
      [first.org, first.binding_id, first.dept, first.exp - first.iat],
      ['o1', thumbprint(publicJwk(key.publicKey)), undefined, 120],
    );

    const cases = [
      [{ deptId: 'd1' }, 'd1'],
      [{}, undefined],
      [{ deptId: '' }, undefined],
    ];
    for (const [extra, dept] of cases) {
      client.send({ type: 'lease_renew', ...extra });
      const renewed = await client.next();
      assert.deepEqual(Object.keys(renewed), ['type', 'lease']);
      const claims = claimsOf(renewed.lease);
      assert.equal(claims.dept, dept, JSON.stringify(extra));
      assert.notEqual(claims.jti, first.jti);
    }
    assert.equal((await connections())[0].leases.length, 4);

    await t.admin('POST', 'ws/settings', { leases: false });
    client.send({ type: 'lease_renew' });
    assert.equal(await client.next(300), null);
    const plain = await pc('o1', 'dev-b');
    assert.deepEqual(plain.registered, { type: 'registered' });
  });

  test('a revocation is pushed to the connections of the lease’s org', async () => {
    await t.admin('POST', 'ws/settings', { leases: true });
    const one = await pc('o1', 'dev-a');
    const two = await pc('o2', 'dev-b');
    await t.admin('POST', 'leases/revoke', { jti: claimsOf(one.registered.lease).jti });
    assert.deepEqual(await one.client.next(), { type: 'lease_revoked', reason: 'admin_revoke', message: '' });
    assert.equal(await two.client.next(300), null);

    await t.admin('POST', 'leases/revoke', { jti: 'unknown', org: 'o2', reason: 'policy', message: '정지' });
    assert.deepEqual(await two.client.next(), { type: 'lease_revoked', reason: 'policy', message: '정지' });
    assert.equal(await one.client.next(300), null);
    assert.equal((await t.admin('GET', 'leases/revocations')).length, 2);
  });
});

describe('single PC per organisation', () => {
  test('a second device is refused with the configured message; the same device and other orgs are not', async () => {
    await t.admin('POST', 'ws/settings', { singlePc: true });
    const first = await pc('o1', 'dev-a');
    assert.equal(first.registered.type, 'registered');

    const second = await pc('o1', 'dev-b');
    const refusal = { type: 'error', code: 'pc_already_connected', message: DEFAULT_REJECT_MESSAGE };
    assert.deepEqual(second.registered, refusal);
    assert.equal((await second.client.closed).code, 1008);

    assert.equal((await pc('o1', 'dev-a')).registered.type, 'registered');
    assert.equal((await pc('o2', 'dev-b')).registered.type, 'registered');

    await t.admin('POST', 'ws/settings', { rejectMessage: null });
    assert.deepEqual((await pc('o1', 'dev-c')).registered, { type: 'error', code: 'pc_already_connected' });
    const rejected = (await connections(true)).filter((c) => c.rejected).map((c) => c.deviceId);
    assert.deepEqual(rejected, ['dev-b', 'dev-c']);

    await t.admin('POST', 'ws/settings', { singlePc: false });
    assert.equal((await pc('o1', 'dev-d')).registered.type, 'registered');
  });
});

// Reads the raw WebSocket frames the server sends on a hand-made connection, up to the end of one message.
async function rawMessage(query, trigger) {
  const socket = tls.connect({ host: '127.0.0.1', port: t.cloud.port, ca, servername: 'localhost' });
  await new Promise((resolve, reject) => socket.once('secureConnect', resolve).once('error', reject));
  socket.write(
    `GET /ws/v2${query} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let buf = Buffer.alloc(0);
  let arrived = () => {};
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    arrived();
  });
  const more = () => new Promise((resolve) => (arrived = resolve));
  while (buf.indexOf('\r\n\r\n') < 0) await more();
  assert.match(buf.toString('latin1'), /^HTTP\/1.1 101/);
  buf = buf.subarray(buf.indexOf('\r\n\r\n') + 4);
  await trigger();
  const frames = [];
  for (;;) {
    while (buf.length < 2) await more();
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      while (buf.length < 4) await more();
      len = buf.readUInt16BE(2);
      at = 4;
    }
    assert.notEqual(len, 127, 'test messages are small');
    while (buf.length < at + len) await more();
    frames.push({
      fin: (buf[0] & 0x80) !== 0,
      opcode: buf[0] & 0x0f,
      masked: (buf[1] & 0x80) !== 0,
      data: buf.subarray(at, at + len),
    });
    buf = buf.subarray(at + len);
    if (frames.at(-1).fin) break;
  }
  socket.destroy();
  return frames;
}

describe('admin pushes', () => {
  test('a message split into N frames cuts through a multi-byte character and arrives whole', async () => {
    const utf8 = new TextDecoder('utf-8', { fatal: true });
    const cases = [
      ['한빛상사 보고서 👋', 3],
      ['a가', 2],
      ['plain ascii text', 4],
      ['x', 3],
      ['단일', 1],
    ];
    const token = await tokenFor('o-raw');
    for (const [text, fragments] of cases) {
      const send = () => t.admin('POST', 'ws/send', { org: 'o-raw', raw: text, fragments });
      const frames = await rawMessage(`?token=${token}`, send);
      const label = `${text} / ${fragments}`;
      assert.deepEqual(
        frames.map((f) => [f.opcode, f.fin, f.masked]),
        frames.map((_, i) => [i === 0 ? 1 : 0, i === fragments - 1, false]),
        label,
      );
      assert.equal(frames.length, fragments, label);
      assert.equal(utf8.decode(Buffer.concat(frames.map((f) => f.data))), text, label);
      if (fragments > 1 && /[^\x00-\x7f]/.test(text)) {
        assert.throws(() => utf8.decode(frames[0].data), TypeError, `${label}: first cut is inside a character`);
      }
    }

    const { client } = await pc('o1', 'dev-a');
    const frame = { type: 'approval_decision', id: '승인-1', approved: true, note: '🙂'.repeat(3000) };
    await t.admin('POST', 'ws/send', { frame, fragments: 7 });
    assert.deepEqual(await client.next(), frame);
  });

  test('10,000 commands arrive in order and results are counted per id', async () => {
    const { client } = await pc('o1', 'dev-a');
    await t.admin('DELETE', 'ws/results');
    const received = [];
    client.ws.on('message', (data) => {
      const msg = JSON.parse(data);
      if (msg.type !== 'command') return;
      received.push(msg);
      const answer = { type: 'result', id: msg.id, deviceId: 'dev-a', status: 'ok', result: null, error: null };
      // One answered twice, one never: the summary has to tell both apart.
      if (msg.id !== 'c7') client.send(answer);
      if (msg.id === 'c5') client.send(answer);
    });
    const pushed = await t.admin('POST', 'ws/commands', { count: 10000, kinds: ['chat', 'sql'], payload: { q: 1 } });
    assert.equal(pushed.sent, 10000);
    const { results, countsById, summary } = await until(
      () => t.admin('GET', 'ws/results'),
      (r) => r.results.length === 10000,
      30000,
    );
    assert.equal(received.length, 10000);
    assert.ok(received.every((c, i) => c.id === `c${i}` && c.kind === (i % 2 ? 'sql' : 'chat') && c.payload.q === 1));
    assert.deepEqual(summary, { pushed: 10000, answered: 9999, duplicates: ['c5'], missing: ['c7'], unexpected: [] });
    assert.deepEqual([countsById.c5, countsById.c7, countsById.c9999], [2, undefined, 1]);
    assert.equal(results[0].id, 'c0');

    client.queue.length = 0;
    client.send({ type: 'result', id: 'stray' });
    await t.admin('POST', 'ws/commands', { commands: [{ id: 'x1', kind: 'chat', lease: 'L' }] });
    const x1 = await until(() => client.next(), (m) => m?.id === 'x1');
    assert.deepEqual(x1, { type: 'command', id: 'x1', kind: 'chat', lease: 'L' });
    // x1 is answered too; its result may still be on its way.
    const { summary: later } = await until(() => t.admin('GET', 'ws/results'), (r) => r.summary.answered === 10001);
    assert.deepEqual([later.unexpected, later.missing], [['stray'], ['c7']]);
    await t.admin('DELETE', 'ws/results');
    assert.deepEqual((await t.admin('GET', 'ws/results')).summary, {
      pushed: 0,
      answered: 0,
      duplicates: [],
      missing: [],
      unexpected: [],
    });
  });

  test('close sends a close frame with the code; drop cuts the socket without one', async () => {
    const cases = [
      [{}, 1000, ''],
      [{ code: 4001, reason: 'bye' }, 4001, 'bye'],
      [{ drop: true }, 1006, ''],
    ];
    for (const [body, code, reason] of cases) {
      const client = await connect('o-close');
      const [conn] = await connections();
      await t.admin('POST', 'ws/close', { connection: conn.id, ...body });
      assert.deepEqual(await client.closed, { code, reason }, JSON.stringify(body));
      const closed = await until(() => connections(true), (all) => all.find((c) => c.id === conn.id)?.closedAt);
      assert.equal(closed.find((c) => c.id === conn.id).closeCode, code);
      assert.deepEqual(await connections(), []);
    }
  });

  test('silence withholds every answer and protocol pong until lifted; admin pushes still go out', async () => {
    const { client } = await pc('o1', 'dev-a');
    let pongs = 0;
    client.ws.on('pong', () => pongs++);
    await t.admin('POST', 'ws/settings', { leases: true });
    await t.admin('POST', 'ws/silence', { enabled: true });
    const key = newP256Key();
    client.send({ type: 'ping' });
    client.send({ type: 'lease_renew' });
    client.send({ type: 'bind_challenge', publicKeyJwk: publicJwk(key.publicKey) });
    register(client, 'dev-a');
    client.ws.ping();
    assert.equal(await client.next(500), null);
    assert.equal(pongs, 0);
    assert.equal((await t.admin('GET', 'ws/frames')).length, 6);

    const late = await connect('o1');
    late.send({ type: 'ping' });
    assert.equal(await late.next(300), null);

    await t.admin('POST', 'ws/send', { connection: (await connections())[0].id, frame: { type: 'launcher_update' } });
    assert.deepEqual(await client.next(), { type: 'launcher_update' });

    await t.admin('POST', 'ws/silence', { enabled: false });
    client.send({ type: 'ping' });
    assert.deepEqual(await client.next(), { type: 'pong' });
    client.ws.ping();
    await until(() => pongs, (n) => n === 1);
  });
});

describe('a peer that never reads', () => {
  test('connections opened while reads are off take the upgrade and then read nothing', async () => {
    await t.admin('POST', 'ws/settings', { readsFrames: false });
    const client = await connect('o-deaf');
    register(client, 'dev-deaf');
    client.send({ type: 'ping' });
    assert.equal(await client.next(500), null);
    assert.deepEqual(await t.admin('GET', 'ws/frames'), []);
    assert.equal((await connections()).length, 1);
    // Pushes from the cloud still go out.
    await t.admin('POST', 'ws/send', { org: 'o-deaf', frame: { type: 'launcher_update' } });
    assert.deepEqual(await client.next(), { type: 'launcher_update' });
    // It does not even see the PC leave; only the cloud's own drop ends it.
    await t.admin('POST', 'ws/close', { org: 'o-deaf', drop: true });
  });
});

describe('admin validation', () => {
  test('malformed calls are 400, pushes to nobody are 409', async () => {
    await connect('o-val');
    const cases = [
      ['POST', 'ws/send', {}, 400, 'frame_or_raw_required'],
      ['POST', 'ws/send', { frame: {}, raw: 'x' }, 400, 'frame_or_raw_required'],
      ['POST', 'ws/send', { raw: 5 }, 400, 'bad_field'],
      ['POST', 'ws/send', { frame: {}, fragments: 0 }, 400, 'bad_field'],
      ['POST', 'ws/send', { frame: {}, org: 'nobody' }, 409, 'no_connection'],
      ['POST', 'ws/send', { frame: {}, connection: 7 }, 400, 'bad_field'],
      ['POST', 'ws/commands', { count: 0 }, 400, 'bad_field'],
      ['POST', 'ws/commands', { count: 2, kinds: [] }, 400, 'bad_field'],
      ['POST', 'ws/commands', { commands: [{ id: 1, kind: 'chat' }] }, 400, 'bad_field'],
      ['POST', 'ws/close', { code: 1005 }, 400, 'bad_close'],
      ['POST', 'ws/close', { connection: 'ws0' }, 409, 'no_connection'],
      ['POST', 'ws/silence', { enabled: 'yes' }, 400, 'bad_field'],
      ['POST', 'ws/settings', { bindAnswer: 'later' }, 400, 'bad_field'],
      ['POST', 'ws/settings', { bindAnswer: { delayMs: -1 } }, 400, 'bad_field'],
      ['POST', 'ws/settings', { bindAnswer: { wait: 1 } }, 400, 'bad_field'],
      ['POST', 'ws/settings', { singlepc: true }, 400, 'unknown_field'],
      ['POST', 'ws/settings', { readsFrames: 'no' }, 400, 'bad_field'],
      ['POST', 'ws/settings', { rejectMessage: 3 }, 400, 'bad_field'],
      ['GET', 'ws/nothing', undefined, 404, 'not_found'],
    ];
    for (const [method, target, body, status, error] of cases) {
      const r = await adminCall(method, target, body);
      assert.deepEqual([r.status, r.json?.error], [status, error], `${method} ${target} ${JSON.stringify(body)}`);
    }
    assert.equal((await t.call('GET', '/_admin/ws/connections')).status, 401);
  });
});

describe('log', () => {
  test('names frames by type and never prints tokens, leases, nonces or signatures', async () => {
    await t.admin('POST', 'ws/settings', { leases: true });
    lines.length = 0;
    const token = await tokenFor('o1');
    const { status, client } = await open(`?token=${encodeURIComponent(token)}`);
    assert.equal(status, 101);
    const key = newP256Key();
    const nonce = await bind(client, key);
    const signature = sign(key.privateKey, nonce);
    register(client, 'dev-a', { nonce, signature });
    const { lease } = await client.next();
    client.send({ type: 'lease_renew' });
    const renewed = (await client.next()).lease;
    await t.admin('POST', 'leases/revoke', { jti: verifyJws(lease, t.cloud.keys.leaseKey.publicKey).payload.jti });
    await client.next();
    const log = lines.join('\n');
    for (const secret of [token, token.split('.')[2], nonce, signature, lease.split('.')[2], renewed.split('.')[2]]) {
      assert.ok(!log.includes(secret), `log leaks ${secret.slice(0, 12)}…`);
    }
    const expected = ['<- bind_challenge', '-> bind_challenge_ok', '<- register', '-> registered', '-> lease_revoked'];
    for (const line of expected) {
      assert.ok(log.includes(line), line);
    }
  });
});
