// Scripted behaviour: fault injection, cursor pages, mirror pushes, request log and body limits.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { seedUser, startCloud, workerToken } from './helpers.mjs';

let t;
let wt;
before(async () => {
  t = await startCloud();
});
after(() => t.stop());
beforeEach(async () => {
  await t.admin('POST', 'reset');
  await seedUser(t.admin);
  wt = await workerToken(t.call, 'o1');
});

const orgs = () => t.call('GET', '/api/me/organizations', { token: 'session-1' });

describe('faults', () => {
  test('answer instead of the route, as often as asked, then the route runs again', async () => {
    await t.admin('POST', 'faults', { path: '/api/me/organizations', status: 503, json: { error: 'busy' }, times: 2 });
    assert.deepEqual([(await orgs()).status, (await orgs()).status, (await orgs()).status], [503, 503, 200]);
  });

  test('match by method and by path prefix', async () => {
    await t.admin('POST', 'faults', { method: 'post', path: '/api/*', status: 500, body: 'raw', times: 0 });
    assert.equal((await orgs()).status, 200);
    const r = await t.call('POST', '/api/auth/worker-token', { token: 'session-1', body: { orgId: 'o1' } });
    assert.deepEqual([r.status, r.text], [500, 'raw']);
    assert.equal((await t.call('POST', '/api/desktop/result', { token: 'session-1', body: {} })).status, 500);
    await t.admin('DELETE', 'faults');
    assert.equal((await t.call('POST', '/api/desktop/result', { token: 'session-1', body: {} })).status, 200);
  });

  test('bodyBytes, drop and a delay on its own', async () => {
    await t.admin('POST', 'faults', { path: '/connector-catalog', bodyBytes: 100000 });
    const big = await t.call('GET', '/connector-catalog?orgId=o1', { token: wt });
    assert.deepEqual([big.status, big.text.length], [500, 100000]);

    await t.admin('POST', 'faults', { path: '/connector-catalog', drop: true });
    await assert.rejects(t.call('GET', '/connector-catalog?orgId=o1', { token: wt }));

    await t.admin('POST', 'faults', { path: '/connector-catalog', delayMs: 200 });
    const started = Date.now();
    const slow = await t.call('GET', '/connector-catalog?orgId=o1', { token: wt });
    assert.ok(Date.now() - started >= 190);
    assert.deepEqual([slow.status, slow.text], [200, '{"connectors":[]}']);
  });

  test('never touch the admin API and refuse a fault without a path', async () => {
    await t.admin('POST', 'faults', { path: '/_admin/*', status: 500, times: 0 });
    await t.admin('GET', 'requests');
    const r = await t.call('POST', '/_admin/faults', { token: t.cloud.adminToken, body: { status: 500 } });
    assert.equal(r.status, 400);
  });
});

describe('cursor pages', () => {
  const rows = Array.from({ length: 5 }, (_, i) => ({ id: `m${i}`, conversationId: 'c', role: 'user', text: `t${i}` }));
  test('walk the rows by index', async () => {
    await t.admin('POST', 'orgs/o1', { chatRows: rows, mirrorRows: { native: rows.slice(0, 1) } });
    const cases = [
      ['after=0&limit=2', ['m0', 'm1'], 2, false],
      ['after=2&limit=2', ['m2', 'm3'], 4, false],
      ['after=4&limit=2', ['m4'], 5, true],
      ['after=3&limit=2', ['m3', 'm4'], 5, true],
      ['after=9&limit=2', [], 9, true],
      ['after=0', ['m0', 'm1', 'm2', 'm3', 'm4'], 5, true],
    ];
    for (const [q, ids, nextCursor, done] of cases) {
      const r = await t.call('GET', `/chat-mirror-pull?orgId=o1&${q}`, { token: wt });
      assert.deepEqual([r.json.rows.map((x) => x.id), r.json.nextCursor, r.json.done], [ids, nextCursor, done], q);
    }
    const restore = await t.call('GET', '/db-mirror-restore?orgId=o1&sourceDb=native&after=0&limit=500', { token: wt });
    assert.deepEqual(restore.json, { rows: rows.slice(0, 1), nextCursor: 1, done: true });
    const other = await t.call('GET', '/db-mirror-restore?orgId=o1&sourceDb=erp_mirror%3Ax&after=0', { token: wt });
    assert.deepEqual(other.json, { rows: [], nextCursor: 0, done: true });
  });
});

describe('worker state', () => {
  test('mirror pushes replace rows by table and pk and report the quota', async () => {
    await t.admin('POST', 'orgs/o1', { mirrorQuotaRows: 2 });
    const push = async (rows) =>
      (await t.call('POST', '/db-mirror-sync?orgId=o1', { token: wt, body: { sourceDb: 'native', rows } })).json;
    const first = [
      { table: 'a', pk: '1', json: { v: 1 } },
      { table: 'a', pk: '2', json: {} },
    ];
    assert.deepEqual(await push(first), { ok: true, over: false });
    assert.deepEqual(await push([{ table: 'a', pk: '1', json: { v: 2 } }]), { ok: true, over: false });
    assert.deepEqual(await push([{ table: 'b', pk: '1', json: {} }]), { ok: true, over: true });
    const pushed = (await t.admin('GET', 'orgs/o1')).pushedRows.native;
    assert.deepEqual(pushed.map((r) => `${r.table}/${r.pk}`), ['a/1', 'a/2', 'b/1']);
    assert.deepEqual(pushed[0].json, { v: 2 });
  });

  test('connections: register, list active refs, delete with escaped refs, 404 with an empty body', async () => {
    const body = {
      connectionRef: 'a/b?c',
      engine: 'postgres',
      displayName: 'PG',
      connectorKey: 'pg',
      location: { host: 'h' },
    };
    const escaped = `/db-connections/${encodeURIComponent('a/b?c')}?orgId=o1`;
    assert.equal((await t.call('POST', '/db-connections?orgId=o1', { token: wt, body })).status, 200);
    const blank = await t.call('POST', '/db-connections?orgId=o1', { token: wt, body: { connectionRef: ' ' } });
    assert.deepEqual([blank.status, blank.json], [400, { error: 'connectionRef_required' }]);
    const refs = await t.call('GET', '/connector-active-refs?orgId=o1', { token: wt });
    assert.deepEqual(refs.json, { ok: true, refs: ['a/b?c'] });
    assert.equal((await t.call('DELETE', '/db-connections/a/b%3Fc?orgId=o1', { token: wt })).status, 404);
    assert.equal((await t.call('DELETE', escaped, { token: wt })).status, 200);
    const gone = await t.call('DELETE', escaped, { token: wt });
    assert.deepEqual([gone.status, gone.text], [404, '']);
    const org = await t.admin('GET', 'orgs/o1');
    assert.deepEqual(org.registrations[0], body);
    assert.deepEqual([org.connections, org.disabled], [[], ['a/b?c']]);
  });

  test('the admin API refuses unknown org fields', async () => {
    const r = await t.call('POST', '/_admin/orgs/o1', { token: t.cloud.adminToken, body: { connection: [] } });
    assert.deepEqual([r.status, r.json.field], [400, 'connection']);
  });
});

describe('intake', () => {
  test('the request log keeps non-admin requests with headers and body', async () => {
    await t.admin('DELETE', 'requests');
    await t.call('POST', '/api/auth/worker-token?x=1', { token: 'session-1', body: { orgId: 'o2' } });
    const log = await t.admin('GET', 'requests');
    assert.equal(log.length, 1);
    const { method, path, query, body } = log[0];
    assert.deepEqual([method, path, query, body], ['POST', '/api/auth/worker-token', 'x=1', '{"orgId":"o2"}']);
    assert.equal(log[0].headers.authorization, 'Bearer session-1');
  });

  test('malformed JSON is 400 bad_json, bodies over 64 MiB are 413', async () => {
    const bad = await t.call('POST', '/api/auth/worker-token', { token: 'session-1', body: '{"orgId":' });
    assert.deepEqual([bad.status, bad.json], [400, { error: 'bad_json' }]);
    const big = await t.call('POST', `/agent-output?orgId=o1`, { token: wt, body: Buffer.alloc(64 * 1024 * 1024 + 1) });
    assert.equal(big.status, 413);
    const ok = await t.call('POST', `/agent-output?orgId=o1&dept=d&cmdId=c1&name=a.md`, { token: wt, body: 'abc' });
    assert.equal(ok.status, 200);
    assert.deepEqual((await t.admin('GET', 'orgs/o1')).agentOutputs[0], {
      dept: 'd',
      cmdId: 'c1',
      name: 'a.md',
      contentType: '',
      size: 3,
      sha256: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    });
  });

  test('page search is scoped to the workspace header and filtered case-insensitively', async () => {
    const pages = [
      { title: 'Sales Report', text: '' },
      { title: 'x', text: 'about SALES' },
      { title: 'y', text: 'z' },
    ];
    await t.admin('POST', 'pages', { orgId: 'o1', pages });
    const search = (q, ws, limit = 5) =>
      t.call('GET', `/api/gw/pages?q=${q}&limit=${limit}`, {
        token: 'session-1',
        headers: ws ? { 'X-Workspace-Id': ws } : {},
      });
    assert.deepEqual((await search('sales', 'o1')).json.pages.map((p) => p.title), ['Sales Report', 'x']);
    assert.equal((await search('sales', 'o9')).status, 403);
    assert.equal((await search('sales')).status, 403);
    assert.equal((await search('', 'o1', 1)).json.pages.length, 1);
  });

  test('desktop polling hands out queued answers once, then an empty list', async () => {
    await t.admin('POST', 'desktop/poll', { id: 'c1', kind: 'chat', payload: { text: 'hi' } });
    const poll = () => t.call('GET', '/api/desktop/poll', { token: 'session-1' });
    assert.deepEqual((await poll()).json, { commands: [{ id: 'c1', kind: 'chat', payload: { text: 'hi' } }] });
    const empty = await poll();
    assert.deepEqual([empty.status, empty.json], [200, { commands: [] }]);
    const result = { id: 'c1', status: 'done', result: { text: 'x' }, error: null };
    await t.call('POST', '/api/desktop/result', { token: 'session-1', body: result });
    assert.deepEqual(await t.admin('GET', 'desktop/results'), [{ ...result, email: 'kim@example.com' }]);
  });
});
