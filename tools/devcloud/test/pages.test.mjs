// Wiki page search: seeding per organisation, matching, the answer's shape, scope, the request log, faults.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { seedUser, startCloud } from './helpers.mjs';

let t;
before(async () => {
  t = await startCloud();
});
after(() => t.stop());

const LONG = `${'intro '.repeat(30)}the Budget plan for 2025 ${'detail '.repeat(60)}`;
const ORG1 = [
  { id: 'p1', title: 'Sales Report', body: 'quarterly numbers', url: 'https://wiki.example/p1' },
  { id: 'p2', title: 'Minutes', body: 'about SALES in Q3', url: 'https://wiki.example/p2' },
  { id: 'p3', title: '한빛 안내', body: '사내 규정', url: 'https://wiki.example/p3' },
  { id: 'p4', title: 'Dots', body: 'version a.b only', url: 'https://wiki.example/p4' },
  { id: 'p5', title: 'Plain', body: 'axb', url: 'https://wiki.example/p5' },
  { id: 'p6', title: 'Finance', body: LONG, url: 'https://wiki.example/p6' },
];
const ORG2 = [{ id: 'q1', title: 'Sales elsewhere', body: '', url: 'https://wiki.example/q1' }];

beforeEach(async () => {
  await t.admin('POST', 'reset');
  await seedUser(t.admin);
  await t.admin('POST', 'pages', { orgId: 'o1', pages: ORG1 });
  await t.admin('POST', 'orgs/o2', { pages: ORG2 });
});

// A null workspace sends no header.
const search = (query, workspace = 'o1') =>
  t.call('GET', `/api/gw/pages${query}`, {
    token: 'session-1',
    headers: workspace === null ? {} : { 'X-Workspace-Id': workspace },
  });

describe('page search', () => {
  test('matches title or body as plain text regardless of case; limit caps the list, not the total', async () => {
    const cases = [
      ['?q=sales&limit=12', ['p1', 'p2'], 2],
      ['?q=SaLeS&limit=12', ['p1', 'p2'], 2],
      ['?q=sales&limit=1', ['p1'], 2],
      ['?q=sales&limit=0', [], 2],
      ['?q=sales%20report&limit=5', ['p1'], 1],
      ['?q=%ED%95%9C%EB%B9%9B&limit=5', ['p3'], 1],
      ['?q=%EA%B7%9C%EC%A0%95&limit=5', ['p3'], 1],
      ['?q=a.b&limit=5', ['p4'], 1],
      ['?q=budget+PLAN&limit=5', ['p6'], 1],
      ['?q=nowhere&limit=5', [], 0],
      ['?q=&limit=3', ['p1', 'p2', 'p3'], 6],
      ['?limit=12', ['p1', 'p2', 'p3', 'p4', 'p5', 'p6'], 6],
      ['?q=n', ['p1', 'p2', 'p4', 'p5', 'p6'], 5],
      ['?q=n&limit=two', ['p1', 'p2', 'p4', 'p5', 'p6'], 5],
    ];
    for (const [query, ids, total] of cases) {
      const r = await search(query);
      assert.equal(r.status, 200, query);
      assert.deepEqual([r.json.pages.map((p) => p.id), r.json.total], [ids, total], query);
    }
  });

  test('answers id, title, url and snippet only', async () => {
    const r = await search('?q=minutes&limit=12');
    assert.deepEqual(r.json, {
      pages: [{ id: 'p2', title: 'Minutes', url: 'https://wiki.example/p2', snippet: 'about SALES in Q3' }],
      total: 1,
    });
  });

  test('a long body is cut to a snippet around the first match', async () => {
    const [page] = (await search('?q=budget&limit=1')).json.pages;
    assert.ok(page.snippet.includes('the Budget plan for 2025'), page.snippet);
    assert.ok(page.snippet.startsWith('…') && page.snippet.endsWith('…'), page.snippet);
    assert.ok(page.snippet.length < LONG.length / 2, page.snippet);
    // Only the title matches: the snippet is the body's start.
    const [titled] = (await search('?q=finance&limit=1')).json.pages;
    assert.ok(titled.snippet.startsWith('intro intro') && titled.snippet.endsWith('…'), titled.snippet);
  });

  test('a snippet never splits a character outside the basic plane', async () => {
    const body = `${'😀'.repeat(200)} key ${'😀'.repeat(200)}`;
    await t.admin('POST', 'pages', { orgId: 'o1', pages: [{ id: 'e', title: 't', body, url: '' }] });
    const [page] = (await search('?q=key&limit=1')).json.pages;
    assert.ok(page.snippet.includes(' key '));
    assert.ok(!/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(page.snippet));
  });

  test('pages without id, url or body still answer, and older seeds with text match', async () => {
    await t.admin('POST', 'pages', { orgId: 'o1', pages: [{ title: 'Bare' }, { title: 'Old', text: 'legacy words' }] });
    assert.deepEqual((await search('?q=legacy')).json.pages, [{ id: '1', title: 'Old', url: '', snippet: 'legacy words' }]);
    assert.deepEqual((await search('?q=bare')).json.pages, [{ id: '0', title: 'Bare', url: '', snippet: '' }]);
  });

  test('is scoped to the workspace header, which must name one of the user\'s organisations', async () => {
    assert.deepEqual((await search('?q=sales', 'o2')).json.pages.map((p) => p.id), ['q1']);
    const refused = [
      ['no header', null],
      ['empty', ''],
      ['not a member', 'o9'],
      ['numeric org entry', '4'],
      ['another case', 'O1'],
    ];
    for (const [label, workspace] of refused) {
      const r = await search('?q=sales', workspace);
      assert.deepEqual([r.status, r.json], [403, { error: 'forbidden' }], label);
    }
  });

  test('the request log keeps the query, the limit and the workspace header', async () => {
    await t.admin('DELETE', 'requests');
    await search('?q=sales%20report&limit=7', 'o2');
    const [entry] = await t.admin('GET', 'requests');
    assert.deepEqual([entry.method, entry.path, entry.query], ['GET', '/api/gw/pages', 'q=sales%20report&limit=7']);
    const params = new URLSearchParams(entry.query);
    assert.deepEqual([params.get('q'), params.get('limit')], ['sales report', '7']);
    assert.equal(entry.headers['x-workspace-id'], 'o2');
    assert.equal(entry.headers.authorization, 'Bearer session-1');
  });

  test('faults answer or drop instead of the search, then it runs again', async () => {
    await t.admin('POST', 'faults', { method: 'GET', path: '/api/gw/pages', status: 503, json: { error: 'busy' } });
    const busy = await search('?q=sales');
    assert.deepEqual([busy.status, busy.json], [503, { error: 'busy' }]);
    await t.admin('POST', 'faults', { path: '/api/gw/*', drop: true });
    await assert.rejects(search('?q=sales'));
    assert.equal((await search('?q=sales')).json.total, 2);
  });

  test('seeding refuses what is not a list of page objects and a reset forgets the pages', async () => {
    const bad = [
      ['pages', { orgId: 'o1', pages: 'x' }, 'pages'],
      ['pages', { orgId: 'o1', pages: [null] }, 'pages'],
      ['pages', { orgId: 'o1', pages: [['p']] }, 'pages'],
      ['pages', { pages: [] }, undefined],
      ['orgs/o1', { pages: ['p'] }, 'pages'],
    ];
    for (const [target, body, field] of bad) {
      const r = await t.call('POST', `/_admin/${target}`, { token: t.cloud.adminToken, body });
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(r.json.field, field);
    }
    assert.deepEqual((await t.admin('GET', 'orgs/o1')).pages, ORG1);
    await t.admin('POST', 'reset');
    await seedUser(t.admin);
    assert.deepEqual((await search('?q=')).json, { pages: [], total: 0 });
  });
});
