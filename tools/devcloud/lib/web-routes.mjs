// The web service: sign-in exchange, organisations, worker tokens, desktop polling and page search.
// Everything except the sign-in exchange needs a session JWT, registered through the admin API or issued
// by the exchange of a consent code.
import { exchangeConsentCode } from './google-routes.mjs';
import { HttpError, bearer, sendJson, sendRaw } from './http-util.mjs';
import { searchPages } from './pages.mjs';

const UNAUTHORIZED = () => new HttpError(401, { error: 'unauthorized' });
const FORBIDDEN = () => new HttpError(403, { error: 'forbidden' });

function sessionUser(ctx) {
  const user = ctx.state.users.get(bearer(ctx.req) ?? '');
  if (!user) throw UNAUTHORIZED();
  return user;
}

// A scripted answer: {status, json} or {status, text}.
function sendScripted(res, answer) {
  if ('text' in answer) sendRaw(res, answer.status, answer.text, 'text/plain');
  else sendJson(res, answer.status, answer.json);
}

const routes = {
  'POST /api/auth/google/desktop': (ctx) => {
    const body = ctx.json();
    const answer = ctx.state.googleCodes.get(typeof body?.code === 'string' ? body.code : undefined);
    if (answer) sendScripted(ctx.res, answer);
    else if (!exchangeConsentCode(ctx, body)) sendJson(ctx.res, 400, { error: 'invalid_grant' });
  },

  'GET /api/me/organizations': (ctx) => {
    sendJson(ctx.res, 200, { organizations: sessionUser(ctx).organizations });
  },

  'POST /api/auth/worker-token': (ctx) => {
    const user = sessionUser(ctx);
    const orgId = ctx.json()?.orgId;
    const entry = ctx.state.membership(user, orgId);
    if (!entry) throw FORBIDDEN();
    const role = typeof entry.role === 'string' ? entry.role : 'member';
    sendJson(ctx.res, 200, { token: ctx.keys.workerToken({ sub: user.email, org: orgId, role }), expiresIn: 900 });
  },

  'GET /api/desktop/claude-token': (ctx) => {
    sessionUser(ctx);
    sendScripted(ctx.res, ctx.state.claudeToken);
  },

  'GET /api/desktop/poll': (ctx) => {
    sessionUser(ctx);
    const next = ctx.state.pollQueue.shift();
    // An empty queue is an empty list, as the real service answers; a scripted 204 still tests the rest.
    if (next) sendScripted(ctx.res, next);
    else sendJson(ctx.res, 200, { commands: [] });
  },

  'POST /api/desktop/result': (ctx) => {
    const user = sessionUser(ctx);
    const body = ctx.json() ?? {};
    ctx.state.desktopResults.push({
      id: body.id,
      status: body.status,
      result: body.result,
      error: body.error,
      email: user.email,
    });
    sendJson(ctx.res, 200, { ok: true });
  },

  // The workspace is a header, as the real service takes it; the user must belong to that organisation.
  'GET /api/gw/pages': (ctx) => {
    const user = sessionUser(ctx);
    const orgId = ctx.req.headers['x-workspace-id'];
    if (!ctx.state.membership(user, orgId)) throw FORBIDDEN();
    sendJson(ctx.res, 200, searchPages(ctx.state.org(orgId).pages, ctx.query.get('q') ?? '', ctx.query.get('limit')));
  },
};

export function webRoute(method, path) {
  return path.startsWith('/api/') ? (routes[`${method} ${path}`] ?? null) : null;
}
