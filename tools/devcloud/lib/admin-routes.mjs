// The admin API under /_admin/ that tests use to script the cloud and read back what clients sent.
import { HttpError, decodeSegment, sendJson } from './http-util.mjs';
import { nowSeconds } from './tokens.mjs';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function requireObject(body) {
  if (!isObject(body)) throw new HttpError(400, { error: 'object_required' });
  return body;
}

function status(value, fallback) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < 100 || value > 599) {
    throw new HttpError(400, { error: 'bad_field', field: 'status' });
  }
  return value;
}

// {status, response (JSON)} or {status, body (raw text)} -> a scripted answer.
function scripted(body, fallbackStatus) {
  const answer = { status: status(body.status, fallbackStatus) };
  if ('body' in body) answer.text = String(body.body);
  else answer.json = 'response' in body ? body.response : {};
  return answer;
}

// A poll answer: {response|body} is sent as given; {commands:[...]} or one command {id, kind, payload}
// is wrapped the way the web service delivers commands.
function pollAnswer(body) {
  if ('response' in body || 'body' in body) return scripted(body, 200);
  const commands = Array.isArray(body.commands) ? body.commands : [body];
  return { status: 200, json: { commands } };
}

const routes = {
  'POST reset': (ctx) => {
    ctx.state.reset();
    ctx.faults.clear();
    ctx.events.emit('reset');
    return { ok: true };
  },

  'POST users': (ctx) => {
    ctx.state.addUser(requireObject(ctx.json()));
    return { ok: true };
  },

  'POST google-codes': (ctx) => {
    const body = requireObject(ctx.json());
    if (typeof body.code !== 'string') throw new HttpError(400, { error: 'code_required' });
    ctx.state.googleCodes.set(body.code, scripted(body, 200));
    return { ok: true };
  },

  'POST orgs/': (ctx, orgId) => ctx.state.setOrg(orgId, ctx.json()),
  'GET orgs/': (ctx, orgId) => ctx.state.org(orgId),

  'POST pages': (ctx) => {
    const body = requireObject(ctx.json());
    if (typeof body.orgId !== 'string') throw new HttpError(400, { error: 'orgId_required' });
    ctx.state.setOrg(body.orgId, { pages: body.pages });
    return { ok: true };
  },

  'POST desktop/poll': (ctx) => {
    ctx.state.pollQueue.push(pollAnswer(requireObject(ctx.json())));
    return { ok: true, queued: ctx.state.pollQueue.length };
  },
  'DELETE desktop/poll': (ctx) => {
    ctx.state.pollQueue = [];
    return { ok: true };
  },
  'POST desktop/claude-token': (ctx) => {
    ctx.state.claudeToken = scripted(requireObject(ctx.json()), 200);
    return { ok: true };
  },
  'GET desktop/results': (ctx) => ctx.state.desktopResults,
  'DELETE desktop/results': (ctx) => {
    ctx.state.desktopResults = [];
    return { ok: true };
  },

  // A worker token minted directly, for tests that need an expired one or a chosen role.
  'POST worker-tokens': (ctx) => {
    const body = requireObject(ctx.json());
    const iat = nowSeconds();
    const ttl = Number.isInteger(body.ttlSeconds) ? body.ttlSeconds : 900;
    const exp = Number.isInteger(body.exp) ? body.exp : iat + ttl;
    const claims = { sub: body.sub ?? '', org: body.org, role: body.role ?? 'member', iat, exp };
    return { token: ctx.keys.workerToken(claims) };
  },

  'POST leases': (ctx) => {
    const body = ctx.json() ?? {};
    requireObject(body);
    if ('header' in body && !isObject(body.header)) throw new HttpError(400, { error: 'bad_field', field: 'header' });
    return { token: ctx.keys.lease(body), leasePubJwk: ctx.keys.leasePubJwk() };
  },
  'GET lease-key': (ctx) => ({ leasePubJwk: ctx.keys.leasePubJwk() }),
  'POST leases/revoke': (ctx) => {
    const body = requireObject(ctx.json());
    if (typeof body.jti !== 'string') throw new HttpError(400, { error: 'jti_required' });
    ctx.state.revocations.push({ jti: body.jti, at: nowSeconds() });
    // The body's org, reason and message shape the push to connected PCs.
    ctx.events.emit('lease-revoked', body.jti, body);
    return { ok: true };
  },
  'GET leases/revocations': (ctx) => ctx.state.revocations,

  'POST faults': (ctx) => {
    ctx.faults.add(requireObject(ctx.json()));
    return { ok: true };
  },
  'GET faults': (ctx) => ctx.faults.list,
  'DELETE faults': (ctx) => {
    ctx.faults.clear();
    return { ok: true };
  },

  'GET requests': (ctx) => ctx.state.requests,
  'DELETE requests': (ctx) => {
    ctx.state.requests = [];
    return { ok: true };
  },
};

export const ADMIN_PREFIX = '/_admin/';

// Runs an admin route; the caller has already checked the admin token.
export function adminRoute(method, path) {
  const name = path.slice(ADMIN_PREFIX.length);
  const exact = routes[`${method} ${name}`];
  if (exact) return (ctx) => sendJson(ctx.res, 200, exact(ctx));
  if (name.startsWith('orgs/')) {
    const handler = routes[`${method} orgs/`];
    const orgId = decodeSegment(name.slice('orgs/'.length));
    if (handler && orgId) return (ctx) => sendJson(ctx.res, 200, handler(ctx, orgId));
  }
  return null;
}
