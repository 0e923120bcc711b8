// The worker's REST side: everything is scoped to one organisation by a worker token.
import crypto from 'node:crypto';
import { HttpError, bearer, decodeSegment, sendEmpty, sendJson, sendRaw } from './http-util.mjs';
import { page } from './state.mjs';

const isAdminRole = (role) => role === 'owner' || role === 'admin';

// The token's claims after checking signature, expiry and that it was issued for the queried org.
function authorize(ctx) {
  const { payload } = ctx.keys.verifyWorkerToken(bearer(ctx.req) ?? '');
  if (!payload || typeof payload.org !== 'string') throw new HttpError(401, { error: 'unauthorized' });
  if (ctx.query.get('orgId') !== payload.org) throw new HttpError(403, { error: 'forbidden' });
  return { claims: payload, org: ctx.state.org(payload.org) };
}

function authorizeAdmin(ctx) {
  const auth = authorize(ctx);
  if (!isAdminRole(auth.claims.role)) throw new HttpError(403, { error: 'forbidden' });
  return auth;
}

const text = (v) => (typeof v === 'string' ? v : '');

const routes = {
  'GET /db-connections': (ctx) => {
    sendJson(ctx.res, 200, { connections: authorize(ctx).org.connections });
  },

  'POST /db-connections': (ctx) => {
    const { org } = authorizeAdmin(ctx);
    const body = ctx.json() ?? {};
    org.registrations.push(body);
    const ref = text(body.connectionRef);
    if (ref.trim() === '') throw new HttpError(400, { error: 'connectionRef_required' });
    const entry = {
      connectionRef: ref,
      engine: text(body.engine),
      kind: 'db',
      displayName: text(body.displayName),
      readOnly: false,
      status: 'active',
    };
    const at = org.connections.findIndex((c) => c?.connectionRef === ref);
    if (at < 0) org.connections.push(entry);
    else org.connections[at] = entry;
    sendJson(ctx.res, 200, { ok: true });
  },

  'DELETE /db-connections/': (ctx, rest) => {
    const { org } = authorizeAdmin(ctx);
    const ref = decodeSegment(rest);
    const at = org.connections.findIndex((c) => c?.connectionRef === ref);
    if (ref === null || at < 0) {
      sendEmpty(ctx.res, 404);
      return;
    }
    org.connections.splice(at, 1);
    org.disabled.push(ref);
    sendJson(ctx.res, 200, { ok: true });
  },

  'GET /connector-active-refs': (ctx) => {
    const refs = authorize(ctx)
      .org.connections.filter((c) => c?.status === 'active')
      .map((c) => c.connectionRef);
    sendJson(ctx.res, 200, { ok: true, refs });
  },

  'GET /connector-catalog': (ctx) => {
    sendRaw(ctx.res, 200, authorize(ctx).org.catalog, 'application/json');
  },

  'POST /connector-schema': (ctx) => {
    const { org } = authorize(ctx);
    const body = ctx.json() ?? {};
    org.schemas[text(body.connectionRef)] = body.schema ?? null;
    sendJson(ctx.res, 200, { ok: true });
  },

  'POST /db-mirror-sync': (ctx) => {
    const { org } = authorize(ctx);
    const body = ctx.json() ?? {};
    const sourceDb = text(body.sourceDb);
    const stored = (org.pushedRows[sourceDb] ??= []);
    for (const row of Array.isArray(body.rows) ? body.rows : []) {
      // The same row sent again (a retried push) replaces the earlier copy.
      const keyed = row && typeof row === 'object' && 'table' in row && 'pk' in row;
      const at = keyed ? stored.findIndex((r) => sameRow(r, row, sourceDb)) : -1;
      if (at < 0) stored.push(row);
      else stored[at] = row;
    }
    const total = Object.values(org.pushedRows).reduce((n, rows) => n + rows.length, 0);
    const over = org.mirrorQuotaRows !== null && total > org.mirrorQuotaRows;
    sendJson(ctx.res, 200, { ok: true, over });
  },

  'GET /db-mirror-restore': (ctx) => {
    const rows = authorize(ctx).org.mirrorRows[ctx.query.get('sourceDb') ?? ''] ?? [];
    sendJson(ctx.res, 200, page(rows, ctx.query));
  },

  'GET /chat-mirror-pull': (ctx) => {
    sendJson(ctx.res, 200, page(authorize(ctx).org.chatRows, ctx.query));
  },

  'GET /conv-meta-pull': (ctx) => {
    sendJson(ctx.res, 200, page(authorize(ctx).org.convMetaRows, ctx.query));
  },

  'POST /agent-output': (ctx) => {
    const { org } = authorize(ctx);
    org.agentOutputs.push({
      dept: ctx.query.get('dept') ?? '',
      cmdId: ctx.query.get('cmdId') ?? '',
      name: ctx.query.get('name') ?? '',
      contentType: ctx.req.headers['content-type'] ?? '',
      size: ctx.body.length,
      sha256: crypto.createHash('sha256').update(ctx.body).digest('hex'),
    });
    sendJson(ctx.res, 200, { ok: true });
  },
};

function sameRow(a, b, sourceDb) {
  const db = (r) => (typeof r.db === 'string' ? r.db : sourceDb);
  return a && typeof a === 'object' && db(a) === db(b) && a.table === b.table && a.pk === b.pk;
}

export function workerRoute(method, path) {
  const exact = routes[`${method} ${path}`];
  if (exact) return exact;
  const prefix = '/db-connections/';
  // A ref is one escaped segment; a raw "/" in it means the client did not escape it.
  const rest = path.slice(prefix.length);
  if (method === 'DELETE' && path.startsWith(prefix) && rest !== '' && !rest.includes('/')) {
    return (ctx) => routes[`DELETE ${prefix}`](ctx, rest);
  }
  return null;
}
