// The demo sign-in (consent page, one-time codes, their exchange for a session) and the update manifest.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { DEMO_USER } from '../lib/state.mjs';
import { startCloud } from './helpers.mjs';

const REDIRECT = 'http://127.0.0.1:43210/';
const newVerifier = () => crypto.randomBytes(48).toString('base64url');
const challengeOf = (verifier) => crypto.createHash('sha256').update(verifier).digest('base64url');

// The query the Launcher opens; `change` edits the parameters (undefined deletes one, a function gets them all).
function consentQuery(verifier, change = {}) {
  const params = new URLSearchParams({
    client_id: 'client-1.apps.googleusercontent.com',
    redirect_uri: REDIRECT,
    response_type: 'code',
    scope: 'openid email profile',
    code_challenge: challengeOf(verifier),
    code_challenge_method: 'S256',
    access_type: 'offline',
    prompt: 'select_account',
  });
  if (typeof change === 'function') change(params);
  else for (const [k, v] of Object.entries(change)) v === undefined ? params.delete(k) : params.set(k, v);
  return params.toString();
}

const form = (body) => ({
  headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
  body,
});

function codeFrom(answer) {
  assert.equal(answer.status, 302, answer.text);
  const location = answer.headers.location;
  assert.ok(location.startsWith(`${REDIRECT}?code=`), location);
  return decodeURIComponent(location.slice(`${REDIRECT}?code=`.length));
}

// Consents on the page, as the button does; the code the browser is sent back with.
async function consent(t, verifier) {
  return codeFrom(await t.call('POST', '/o/oauth2/v2/auth/approve', form(consentQuery(verifier))));
}

const exchange = (t, body) => t.call('POST', '/api/auth/google/desktop', { body });

const invalidGrant = (description) => ({
  error: 'invalid_grant',
  google_error: 'invalid_grant',
  google_error_description: description,
  google_status: 400,
});

let t;
before(async () => {
  t = await startCloud({ demo: true, launcherVersion: '0.1.111' });
});
after(() => t.stop());

describe('consent page', () => {
  test('shows the demo user with a button that sends the browser back with a fresh code', async () => {
    const verifier = newVerifier();
    // As the Launcher writes it: the redirect URI's ":" and "/" and the scope's blanks percent-encoded.
    const launcherQuery =
      'client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A43210%2F&response_type=code&scope=openid%20email%20profile' +
      `&code_challenge=${challengeOf(verifier)}&code_challenge_method=S256&access_type=offline&prompt=select_account`;
    const issued = t.cloud.state.consentCodes.size;
    const shown = await t.call('GET', `/o/oauth2/v2/auth?${launcherQuery}`);
    assert.equal(shown.status, 200);
    assert.match(shown.headers['content-type'], /^text\/html/);
    assert.equal(shown.headers.location, undefined);
    assert.match(shown.text, /Sign in as the demo user/);
    assert.ok(shown.text.includes(DEMO_USER.email));
    // Showing the page issues nothing; each press of the button issues a new code.
    assert.equal(t.cloud.state.consentCodes.size, issued);
    const codes = [await consent(t, verifier), await consent(t, verifier)];
    assert.notEqual(codes[0], codes[1]);
    assert.ok(codes[0].includes('/'));
  });

  test('refuses what a desktop client may not ask for, on the page and on the button, never redirecting', async () => {
    const cases = [
      ['redirect to another host', { redirect_uri: 'http://localhost:43210/' }, /redirect_uri/],
      ['https redirect', { redirect_uri: 'https://127.0.0.1:43210/' }, /redirect_uri/],
      ['redirect to a path', { redirect_uri: 'http://127.0.0.1:43210/cb' }, /redirect_uri/],
      ['redirect with a query', { redirect_uri: 'http://127.0.0.1:43210/?x=1' }, /redirect_uri/],
      ['redirect without a port', { redirect_uri: 'http://127.0.0.1/' }, /redirect_uri/],
      ['port out of range', { redirect_uri: 'http://127.0.0.1:65536/' }, /redirect_uri/],
      ['port 0', { redirect_uri: 'http://127.0.0.1:0/' }, /redirect_uri/],
      ['redirect given twice', (p) => p.append('redirect_uri', 'http://127.0.0.1:1/'), /twice: redirect_uri/],
      ['no client id', { client_id: undefined }, /missing: client_id/],
      ['empty scope', { scope: '' }, /missing: scope/],
      ['implicit flow', { response_type: 'token' }, /response_type/],
      ['plain PKCE', { code_challenge_method: 'plain' }, /code_challenge_method/],
      ['no challenge', { code_challenge: undefined }, /missing: code_challenge/],
      ['challenge not S256-shaped', { code_challenge: 'short' }, /code_challenge is not/],
    ];
    for (const [label, change, reason] of cases) {
      const query = consentQuery(newVerifier(), change);
      for (const answer of [
        await t.call('GET', `/o/oauth2/v2/auth?${query}`),
        await t.call('POST', '/o/oauth2/v2/auth/approve', form(query)),
      ]) {
        assert.equal(answer.status, 400, label);
        assert.equal(answer.headers.location, undefined, label);
        assert.match(answer.text, reason, label);
      }
    }
  });

  test('with auto-consent the page sends the browser back at once; without the demo seed no one signs in', async () => {
    const auto = await startCloud({ demo: true, autoConsent: true });
    const plain = await startCloud();
    try {
      const verifier = newVerifier();
      const code = codeFrom(await auto.call('GET', `/o/oauth2/v2/auth?${consentQuery(verifier)}`));
      const r = await exchange(auto, { code, code_verifier: verifier, redirect_uri: REDIRECT });
      assert.equal(r.status, 200);
      const refused = await auto.call('GET', `/o/oauth2/v2/auth?${consentQuery(verifier, { redirect_uri: 'x' })}`);
      assert.equal(refused.status, 400);

      const nobody = await plain.call('GET', `/o/oauth2/v2/auth?${consentQuery(verifier)}`);
      assert.equal(nobody.status, 503);
      assert.equal(nobody.headers.location, undefined);
    } finally {
      await auto.stop();
      await plain.stop();
    }
  });
});

describe('code exchange', () => {
  test('a consent code gives a session of the demo user in both organisations', async () => {
    const verifier = newVerifier();
    const code = await consent(t, verifier);
    const r = await exchange(t, { code, code_verifier: verifier, redirect_uri: REDIRECT });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['jwt', 'user']);
    assert.deepEqual(r.json.user, { name: DEMO_USER.name, email: DEMO_USER.email });
    assert.match(r.json.jwt, /^[\w-]+\.[\w-]+\.[\w-]+$/);

    const orgs = await t.call('GET', '/api/me/organizations', { token: r.json.jwt });
    assert.deepEqual(orgs.json, { organizations: DEMO_USER.organizations });
    for (const [orgId, role] of [
      ['demo-org-1', 'owner'],
      ['demo-org-2', 'member'],
    ]) {
      const w = await t.call('POST', '/api/auth/worker-token', { token: r.json.jwt, body: { orgId } });
      const claims = JSON.parse(Buffer.from(w.json.token.split('.')[1], 'base64url'));
      assert.deepEqual([claims.org, claims.role, claims.sub], [orgId, role, DEMO_USER.email]);
    }
    // A second sign-in is a second session.
    const again = newVerifier();
    const second = await exchange(t, { code: await consent(t, again), code_verifier: again, redirect_uri: REDIRECT });
    assert.notEqual(second.json.jwt, r.json.jwt);
  });

  test('each code is used up by its first exchange, which needs its verifier and redirect URI', async () => {
    const mismatch = 'redirect_uri does not match the one the code was issued for.';
    // [label, what the first exchange changes, its error description or null when it succeeds]
    const cases = [
      ['right verifier and redirect', {}, null],
      ['verifier of another sign-in', { code_verifier: newVerifier() }, 'Invalid code verifier.'],
      ['the challenge sent as verifier', (v) => ({ code_verifier: challengeOf(v) }), 'Invalid code verifier.'],
      ['no verifier', { code_verifier: undefined }, 'Invalid code verifier.'],
      ['verifier not a string', { code_verifier: 42 }, 'Invalid code verifier.'],
      ['another port', { redirect_uri: 'http://127.0.0.1:43211/' }, mismatch],
      ['no redirect', { redirect_uri: undefined }, mismatch],
    ];
    for (const [label, change, error] of cases) {
      const verifier = newVerifier();
      const code = await consent(t, verifier);
      const right = { code, code_verifier: verifier, redirect_uri: REDIRECT };
      const first = await exchange(t, { ...right, ...(typeof change === 'function' ? change(verifier) : change) });
      if (error === null) assert.equal(first.status, 200, label);
      else assert.deepEqual([first.status, first.json], [400, invalidGrant(error)], label);
      const second = await exchange(t, right);
      assert.deepEqual([second.status, second.json], [400, invalidGrant('Code was already redeemed.')], label);
    }
  });

  test('demo sessions outlive a restart on the same state folder, but not a reset', async () => {
    const clouds = [];
    // Each cloud on the first one's state folder; all of them stopped and the folder removed at the end.
    const start = async () => {
      clouds.push(await startCloud({ demo: true }, clouds[0]?.dir));
      return clouds.at(-1);
    };
    const restart = async () => {
      await clouds.at(-1).cloud.close();
      return start();
    };
    try {
      const first = await start();
      const verifier = newVerifier();
      const code = await consent(first, verifier);
      const { jwt } = (await exchange(first, { code, code_verifier: verifier, redirect_uri: REDIRECT })).json;
      const orgsStatus = async (c) => (await c.call('GET', '/api/me/organizations', { token: jwt })).status;

      const second = await restart();
      assert.equal(await orgsStatus(second), 200);
      await second.admin('POST', 'reset');
      assert.equal(await orgsStatus(second), 401);

      const third = await restart();
      assert.equal(await orgsStatus(third), 401);
      // The demo seed itself survives the reset.
      assert.equal((await third.call('GET', `/o/oauth2/v2/auth?${consentQuery(verifier)}`)).status, 200);
    } finally {
      for (const c of clouds) await c.stop({ keepDir: c !== clouds[0] });
    }
  });
});

describe('update manifest', () => {
  test('names the version the cloud was started with and offers no download', async () => {
    const r = await t.call('GET', '/launcher/portable-latest.json?t=1700000000', {
      headers: { 'Cache-Control': 'no-cache', Pragma: 'no-cache' },
    });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { version: '0.1.111' });
  });

  test('is not published when no version was given', async () => {
    const plain = await startCloud();
    try {
      const r = await plain.call('GET', '/launcher/portable-latest.json?t=1');
      assert.deepEqual([r.status, r.json], [404, { error: 'not_found' }]);
    } finally {
      await plain.stop();
    }
  });
});
