// The admin API of the worker socket, under /_admin/ws/: who is connected, what they sent, and what the
// cloud pushes, answers or withholds.
import { HttpError, sendJson } from './http-util.mjs';
import { validateSettings } from './worker-socket.mjs';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function requireObject(body) {
  if (!isObject(body)) throw new HttpError(400, { error: 'object_required' });
  return body;
}

function positiveInt(body, key, fallback) {
  const v = body[key] ?? fallback;
  if (!Number.isInteger(v) || v < 1) throw new HttpError(400, { error: 'bad_field', field: key });
  return v;
}

// The open connections a push goes to; pushing to nobody is a test mistake worth reporting.
function targetsOf(sockets, body) {
  const targets = sockets.targets({ connection: body.connection, org: body.org });
  if (targets.length === 0) throw new HttpError(409, { error: 'no_connection' });
  return targets;
}

// {commands: [{id, kind, payload, ...}]} as given, or {count, kinds?, prefix?, payload?} generated as
// prefix + 0 … prefix + (count - 1), the kinds taken in turn.
function commandFrames(body) {
  if (Array.isArray(body.commands)) {
    return body.commands.map((c, i) => {
      if (!isObject(c) || typeof c.id !== 'string' || typeof c.kind !== 'string') {
        throw new HttpError(400, { error: 'bad_field', field: `commands[${i}]` });
      }
      return { type: 'command', ...c };
    });
  }
  const count = positiveInt(body, 'count');
  const kinds = body.kinds ?? ['chat'];
  if (!Array.isArray(kinds) || kinds.length === 0 || !kinds.every((k) => typeof k === 'string')) {
    throw new HttpError(400, { error: 'bad_field', field: 'kinds' });
  }
  const prefix = body.prefix ?? 'c';
  if (typeof prefix !== 'string') throw new HttpError(400, { error: 'bad_field', field: 'prefix' });
  const payload = body.payload ?? {};
  return Array.from({ length: count }, (_, i) => ({
    type: 'command',
    id: `${prefix}${i}`,
    kind: kinds[i % kinds.length],
    payload,
  }));
}

const ids = (targets) => targets.map((c) => c.id);

const routes = {
  'GET connections': (ctx, s) => {
    const all = ctx.query.get('all') === '1';
    return [...s.connections.values()].filter((c) => all || s.isOpen(c)).map((c) => s.describe(c));
  },

  'POST send': (ctx, s) => {
    const body = requireObject(ctx.json());
    if ('frame' in body === 'raw' in body) throw new HttpError(400, { error: 'frame_or_raw_required' });
    if ('raw' in body && typeof body.raw !== 'string') throw new HttpError(400, { error: 'bad_field', field: 'raw' });
    const fragments = positiveInt(body, 'fragments', 1);
    const targets = targetsOf(s, body);
    const text = 'raw' in body ? body.raw : JSON.stringify(body.frame);
    for (const conn of targets) {
      s.log?.(`WS ${conn.id} -> admin message (${fragments} fragment(s))`);
      s.deliver(conn, text, fragments);
      if ('frame' in body) s.notePushed(body.frame);
    }
    return { ok: true, connections: ids(targets) };
  },

  'POST commands': (ctx, s) => {
    const body = requireObject(ctx.json());
    const frames = commandFrames(body);
    const targets = targetsOf(s, body);
    for (const conn of targets) {
      s.log?.(`WS ${conn.id} -> ${frames.length} command(s)`);
      for (const frame of frames) {
        s.deliver(conn, JSON.stringify(frame));
        s.notePushed(frame);
      }
    }
    return { ok: true, sent: frames.length, connections: ids(targets) };
  },

  'GET results': (_ctx, s) => ({ results: s.results, ...s.resultSummary() }),
  'DELETE results': (_ctx, s) => {
    s.results = [];
    s.pushed.clear();
    return { ok: true };
  },

  'GET frames': (ctx, s) => {
    const type = ctx.query.get('type');
    const connection = ctx.query.get('connection');
    return s.frames.filter(
      (f) => (type === null || f.frame?.type === type) && (connection === null || f.connection === connection),
    );
  },
  'DELETE frames': (_ctx, s) => {
    s.frames = [];
    return { ok: true };
  },

  'POST close': (ctx, s) => {
    const body = requireObject(ctx.json() ?? {});
    const targets = targetsOf(s, body);
    const code = body.code ?? 1000;
    const reason = body.reason ?? '';
    if (typeof reason !== 'string') throw new HttpError(400, { error: 'bad_field', field: 'reason' });
    for (const conn of targets) {
      if (body.drop === true) {
        conn.ws.terminate();
        continue;
      }
      try {
        conn.ws.close(code, reason);
      } catch {
        // ws refuses codes a peer may not send and reasons over 123 bytes.
        throw new HttpError(400, { error: 'bad_close' });
      }
    }
    return { ok: true, connections: ids(targets) };
  },

  'POST silence': (ctx, s) => {
    const body = requireObject(ctx.json());
    if (typeof body.enabled !== 'boolean') throw new HttpError(400, { error: 'bad_field', field: 'enabled' });
    s.silenced = body.enabled;
    return { ok: true, silenced: s.silenced };
  },

  'GET settings': (_ctx, s) => s.settings,
  'POST settings': (ctx, s) => {
    Object.assign(s.settings, validateSettings(ctx.json()));
    return s.settings;
  },
};

const PREFIX = '/_admin/ws/';

// Runs a worker-socket admin route; the caller has already checked the admin token.
export function wsAdminRoute(method, path) {
  if (!path.startsWith(PREFIX)) return null;
  const route = routes[`${method} ${path.slice(PREFIX.length)}`];
  if (!route) return null;
  return (ctx) => sendJson(ctx.res, 200, route(ctx, ctx.workerSockets));
}
