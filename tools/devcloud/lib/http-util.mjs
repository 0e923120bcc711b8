// Small HTTP helpers shared by every route module.

export const MAX_BODY_BYTES = 64 * 1024 * 1024;

// Thrown by a route to answer with a status and a JSON body (or an empty one when `body` is undefined).
export class HttpError extends Error {
  constructor(status, body) {
    super(`HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
}

export class BodyTooLarge extends Error {}

// The raw path and query as the client sent them: URL parsing would fold "%2e%2e" segments and such, and
// connection refs travel percent-encoded inside the path.
export function splitTarget(target) {
  const at = target.indexOf('?');
  const path = at < 0 ? target : target.slice(0, at);
  const rawQuery = at < 0 ? '' : target.slice(at + 1);
  return { path, rawQuery, query: new URLSearchParams(rawQuery) };
}

export function readBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new BodyTooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        chunks.length = 0;
        reject(new BodyTooLarge());
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!failed) resolve(Buffer.concat(chunks));
    });
    req.on('error', (err) => {
      if (!failed) reject(err);
    });
  });
}

// An empty body reads as null; anything else must be JSON.
export function parseJsonBody(buf) {
  if (buf.length === 0) return null;
  try {
    return JSON.parse(buf.toString('utf8'));
  } catch {
    throw new HttpError(400, { error: 'bad_json' });
  }
}

export function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

export function sendRaw(res, status, body, type = 'application/octet-stream') {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': buf.length });
  res.end(buf);
}

export function sendEmpty(res, status) {
  // 204 and 304 must not carry a Content-Length.
  res.writeHead(status, status === 204 || status === 304 ? {} : { 'Content-Length': 0 });
  res.end();
}

export function sendError(res, err) {
  if (err.body === undefined) sendEmpty(res, err.status);
  else sendJson(res, err.status, err.body);
}

// The token of an "Authorization: Bearer <token>" header, or null.
export function bearer(req) {
  const m = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.authorization ?? '');
  return m ? m[1] : null;
}

export function decodeSegment(raw) {
  try {
    return decodeURIComponent(raw);
  } catch {
    return null;
  }
}

// Matched anywhere in a member name: "client_secret", "accessToken", "dbPassword" are all secrets. A sign-in
// "code" is one too until it is exchanged, which happens after the request is logged.
const SECRET_KEY = /password|passwd|pwd|secret|token|jwt|verifier|^code$/i;

// A copy of a JSON value with secret-looking members blanked, for printing.
export function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = SECRET_KEY.test(k) ? '[redacted]' : redact(v);
    return out;
  }
  return value;
}

// One log line for a received request; never prints credentials.
export function describeRequest(method, path, query, headers, body) {
  const q = new URLSearchParams(query);
  for (const key of [...q.keys()]) if (SECRET_KEY.test(key)) q.set(key, '[redacted]');
  const qs = q.toString();
  let text = '';
  if (body.length > 0) {
    try {
      text = JSON.stringify(redact(JSON.parse(body.toString('utf8'))));
      if (text.length > 500) text = `${text.slice(0, 500)}…`;
    } catch {
      text = `<${body.length} bytes>`;
    }
  }
  const auth = headers.authorization ? ' [auth]' : '';
  return `${method} ${path}${qs ? `?${qs}` : ''}${auth}${text ? ` ${text}` : ''}`;
}
