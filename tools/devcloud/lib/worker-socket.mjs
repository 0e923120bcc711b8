// The worker WebSocket: token check on upgrade, device binding, registration, leases, and the recording
// and scripting that tests drive through /_admin/ws/*.
import crypto from 'node:crypto';
import { WebSocket, WebSocketServer } from 'ws';
import { HttpError, MAX_BODY_BYTES, splitTarget } from './http-util.mjs';

export const WS_PATH = '/ws/v2';

export const DEFAULT_REJECT_MESSAGE = 'Another PC of this organisation is already connected.';

export const defaultSettings = () => ({
  // "normal" | "empty" | "none" | {delayMs?, nonce?}
  bindAnswer: 'normal',
  singlePc: false,
  // null: the rejection carries no "message" member.
  rejectMessage: DEFAULT_REJECT_MESSAGE,
  leases: false,
  leaseTtlSeconds: 300,
  // The department named by leases that a renewal does not name one for.
  leaseDept: null,
  // false: connections opened from now on complete the upgrade and then never read again, like a broken
  // proxy; the PC's sends pile up in the network buffers.
  readsFrames: true,
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => Number.isInteger(v) && v >= 0;

const SETTINGS = {
  bindAnswer: (v) =>
    ['normal', 'empty', 'none'].includes(v) ||
    (isObject(v) &&
      Object.keys(v).every((k) => k === 'delayMs' || k === 'nonce') &&
      (v.delayMs === undefined || isCount(v.delayMs)) &&
      (v.nonce === undefined || typeof v.nonce === 'string')),
  singlePc: (v) => typeof v === 'boolean',
  rejectMessage: (v) => v === null || typeof v === 'string',
  leases: (v) => typeof v === 'boolean',
  leaseTtlSeconds: (v) => Number.isInteger(v),
  leaseDept: (v) => v === null || typeof v === 'string',
  readsFrames: (v) => typeof v === 'boolean',
};

// The RFC 7638 thumbprint of a P-256 key, which the cloud uses as the binding id.
export function thumbprint(jwk) {
  const canonical = JSON.stringify({ crv: 'P-256', kty: 'EC', x: jwk.x, y: jwk.y });
  return crypto.createHash('sha256').update(canonical, 'utf8').digest('base64url');
}

function importBindingKey(jwk) {
  if (!isObject(jwk) || jwk.kty !== 'EC' || jwk.crv !== 'P-256') return null;
  if (typeof jwk.x !== 'string' || typeof jwk.y !== 'string') return null;
  try {
    return crypto.createPublicKey({ key: { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y }, format: 'jwk' });
  } catch {
    return null;
  }
}

const B64URL = /^[A-Za-z0-9_-]+$/;

// true when `proof` signs the nonce issued on this connection with the key it sent; false without a proof;
// otherwise "invalid" and the reason.
export function checkBindProof(conn, proof) {
  if (proof === undefined || proof === null) return { bound: false, error: null };
  const fail = (error) => ({ bound: 'invalid', error });
  if (!isObject(proof) || typeof proof.nonce !== 'string' || typeof proof.signature !== 'string') {
    return fail('malformed');
  }
  if (!conn.bindKey) return fail(conn.challenged ? 'bad_key' : 'no_challenge');
  if (!conn.nonce || proof.nonce !== conn.nonce) return fail('nonce_mismatch');
  const sig = B64URL.test(proof.signature) ? Buffer.from(proof.signature, 'base64url') : Buffer.alloc(0);
  let valid = false;
  try {
    valid =
      sig.length === 64 &&
      crypto.verify('sha256', Buffer.from(proof.nonce, 'utf8'), { key: conn.bindKey, dsaEncoding: 'ieee-p1363' }, sig);
  } catch {
    valid = false;
  }
  return valid ? { bound: true, error: null } : fail('signature');
}

// Cuts the bytes into `count` pieces, the first cut falling inside the first multi-byte character (when
// there is one and there are at least two pieces) so a receiver has to join characters across frames.
export function splitUtf8(buf, count) {
  if (count <= 1) return [buf];
  const cuts = [];
  const lead = buf.findIndex((b) => b >= 0xc0);
  let from = 0;
  if (lead >= 0) {
    cuts.push(lead + 1);
    from = lead + 1;
  }
  const rest = count - 1 - cuts.length;
  for (let i = 1; i <= rest; i++) cuts.push(from + Math.floor(((buf.length - from) * i) / (rest + 1)));
  const pieces = [];
  let at = 0;
  for (const cut of cuts) {
    pieces.push(buf.subarray(at, cut));
    at = cut;
  }
  pieces.push(buf.subarray(at));
  return pieces;
}

function refuseUnauthorized(socket) {
  const body = JSON.stringify({ error: 'unauthorized' });
  socket.on('error', () => {});
  socket.end(
    'HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: application/json\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
  );
}

export class WorkerSockets {
  constructor({ keys, events, log = null }) {
    this.keys = keys;
    this.log = log;
    // The cloud answers protocol pings itself, so silence can withhold them.
    this.wss = new WebSocketServer({
      noServer: true,
      autoPong: false,
      perMessageDeflate: false,
      maxPayload: MAX_BODY_BYTES,
    });
    this.connections = new Map();
    this.nextId = 1;
    this.clear();
    events.on('lease-revoked', (jti, body) => this.pushRevocation(jti, body ?? {}));
    events.on('reset', () => this.clear());
  }

  // Forgets frames, results, settings and closed connections; open connections stay.
  clear() {
    this.settings = defaultSettings();
    this.silenced = false;
    this.frames = [];
    this.nextSeq = 1;
    this.results = [];
    this.pushed = new Map(); // command id -> times pushed
    this.leaseOrgs = new Map(); // jti -> org of the connection it was issued on
    for (const [id, conn] of this.connections) if (!this.isOpen(conn)) this.connections.delete(id);
  }

  upgrade(req, socket, head) {
    const { query } = splitTarget(req.url);
    const { payload } = this.keys.verifyWorkerToken(query.get('token') ?? '');
    if (!payload || typeof payload.org !== 'string') {
      refuseUnauthorized(socket);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.open(ws, payload);
      if (!this.settings.readsFrames) socket.pause();
    });
  }

  open(ws, claims) {
    const conn = {
      id: `ws${this.nextId++}`,
      org: claims.org,
      sub: typeof claims.sub === 'string' ? claims.sub : '',
      role: typeof claims.role === 'string' ? claims.role : '',
      ws,
      openedAt: Date.now(),
      closedAt: null,
      closeCode: null,
      registered: false,
      rejected: false,
      // Set by bind_challenge: the key as sent, the key imported (null when unusable), the nonce issued.
      challenged: false,
      bindJwk: null,
      bindKey: null,
      nonce: null,
      bound: null,
      bindError: null,
      deviceId: null,
      machineName: null,
      appVersion: null,
      online: null,
      leases: [],
    };
    this.connections.set(conn.id, conn);
    this.log?.(`WS ${conn.id} open org=${conn.org}`);
    ws.on('message', (data, isBinary) => this.receive(conn, data, isBinary));
    ws.on('ping', (data) => {
      if (!this.silenced && ws.readyState === WebSocket.OPEN) ws.pong(data);
    });
    ws.on('close', (code) => {
      conn.closedAt = Date.now();
      conn.closeCode = code;
      this.log?.(`WS ${conn.id} closed ${code}`);
    });
    // Socket errors end in "close"; there is nothing else to do with them.
    ws.on('error', () => {});
  }

  isOpen(conn) {
    return conn.ws.readyState === WebSocket.OPEN;
  }

  // The cloud's own answers; silence withholds them. Admin pushes go through `deliver` instead.
  answer(conn, frame) {
    if (this.silenced || !this.isOpen(conn)) return;
    this.log?.(`WS ${conn.id} -> ${frame.type}`);
    conn.ws.send(JSON.stringify(frame));
  }

  receive(conn, data, isBinary) {
    const entry = { seq: this.nextSeq++, connection: conn.id, at: Date.now() };
    if (isBinary) {
      entry.binary = Buffer.from(data).toString('base64');
      this.frames.push(entry);
      this.log?.(`WS ${conn.id} <- <${data.length} binary bytes>`);
      return;
    }
    const text = data.toString('utf8');
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      entry.raw = text;
      this.frames.push(entry);
      this.log?.(`WS ${conn.id} <- <${data.length} bytes, not JSON>`);
      return;
    }
    entry.frame = frame;
    this.frames.push(entry);
    const type = isObject(frame) && typeof frame.type === 'string' ? frame.type : null;
    // Frames carry leases and proofs: only the type and a command id are printed.
    const id = type && typeof frame.id === 'string' ? ` id=${frame.id}` : '';
    this.log?.(`WS ${conn.id} <- ${type ?? '<no type>'}${id}`);
    const handler = type && Object.hasOwn(this.handlers, type) ? this.handlers[type] : null;
    handler?.call(this, conn, frame);
  }

  handlers = {
    bind_challenge(conn, frame) {
      conn.challenged = true;
      conn.bindJwk = frame.publicKeyJwk;
      conn.bindKey = importBindingKey(frame.publicKeyJwk);
      conn.nonce = null;
      const mode = this.settings.bindAnswer;
      if (mode === 'none') return;
      const plan = isObject(mode) ? mode : mode === 'empty' ? { nonce: '' } : {};
      const send = () => {
        if (!this.isOpen(conn) || this.silenced) return;
        conn.nonce = plan.nonce ?? crypto.randomBytes(32).toString('base64url');
        this.answer(conn, { type: 'bind_challenge_ok', nonce: conn.nonce });
      };
      if (plan.delayMs) setTimeout(send, plan.delayMs);
      else send();
    },

    register(conn, frame) {
      const { deviceId, machineName, appVersion } = frame;
      Object.assign(conn, { deviceId, machineName, appVersion });
      const other = [...this.connections.values()].find(
        (c) => c !== conn && c.org === conn.org && c.registered && this.isOpen(c) && c.deviceId !== deviceId,
      );
      if (this.settings.singlePc && other) {
        conn.rejected = true;
        const error = { type: 'error', code: 'pc_already_connected' };
        if (this.settings.rejectMessage !== null) error.message = this.settings.rejectMessage;
        this.answer(conn, error);
        if (!this.silenced) conn.ws.close(1008, 'pc_already_connected');
        return;
      }
      const { bound, error } = checkBindProof(conn, frame.bindProof);
      Object.assign(conn, { registered: true, bound, bindError: error });
      const answer = { type: 'registered' };
      if (this.settings.leases) {
        answer.leasePubJwk = this.keys.leasePubJwk();
        answer.lease = this.issueLease(conn, this.settings.leaseDept);
      }
      this.answer(conn, answer);
    },

    desktop_status(conn, frame) {
      conn.online = frame.online;
    },

    // Any data keeps the PC's receive limit from running out on a quiet link.
    ping(conn) {
      this.answer(conn, { type: 'pong' });
    },

    lease_renew(conn, frame) {
      if (!this.settings.leases) return;
      const dept = typeof frame.deptId === 'string' && frame.deptId !== '' ? frame.deptId : this.settings.leaseDept;
      this.answer(conn, { type: 'lease_renewed', lease: this.issueLease(conn, dept) });
    },

    result(conn, frame) {
      const { id, deviceId, status, result, error } = frame;
      this.results.push({ connection: conn.id, id, deviceId, status, result, error, at: Date.now() });
    },
  };

  issueLease(conn, dept) {
    const jti = `lease-${crypto.randomBytes(9).toString('base64url')}`;
    const claims = { org: conn.org, jti, ttlSeconds: this.settings.leaseTtlSeconds };
    if (typeof dept === 'string' && dept !== '') claims.dept = dept;
    if (conn.bound === true) claims.binding_id = thumbprint(conn.bindJwk);
    conn.leases.push(jti);
    this.leaseOrgs.set(jti, conn.org);
    return this.keys.lease(claims);
  }

  // Open connections by id and/or org; all open ones when neither is given.
  targets({ connection, org } = {}) {
    for (const [name, v] of [['connection', connection], ['org', org]]) {
      if (v !== undefined && typeof v !== 'string') throw new HttpError(400, { error: 'bad_field', field: name });
    }
    const wanted = (c) => (connection === undefined || c.id === connection) && (org === undefined || c.org === org);
    return [...this.connections.values()].filter((c) => this.isOpen(c) && wanted(c));
  }

  // Sends one text message, split into `fragments` WebSocket frames, whatever the silence setting.
  deliver(conn, text, fragments = 1) {
    const pieces = splitUtf8(Buffer.from(text, 'utf8'), fragments);
    pieces.forEach((piece, i) => conn.ws.send(piece, { binary: false, fin: i === pieces.length - 1 }));
  }

  notePushed(frame) {
    if (isObject(frame) && frame.type === 'command' && typeof frame.id === 'string') {
      this.pushed.set(frame.id, (this.pushed.get(frame.id) ?? 0) + 1);
    }
  }

  pushRevocation(jti, body) {
    const org = typeof body.org === 'string' ? body.org : this.leaseOrgs.get(jti);
    const frame = {
      type: 'lease_revoked',
      reason: typeof body.reason === 'string' ? body.reason : 'admin_revoke',
      message: typeof body.message === 'string' ? body.message : '',
    };
    const text = JSON.stringify(frame);
    for (const conn of this.targets({ org })) {
      this.log?.(`WS ${conn.id} -> lease_revoked`);
      this.deliver(conn, text);
    }
  }

  describe(conn) {
    const { id, org, sub, role, deviceId, machineName, appVersion, registered, rejected, bound, bindError } = conn;
    return {
      id,
      org,
      sub,
      role,
      open: this.isOpen(conn),
      deviceId,
      machineName,
      appVersion,
      registered,
      rejected,
      bound,
      bindError,
      online: conn.online,
      leases: conn.leases,
      openedAt: conn.openedAt,
      closedAt: conn.closedAt,
      closeCode: conn.closeCode,
    };
  }

  // What was pushed against what came back: ids answered more than once, pushed and never answered, or
  // answered without having been pushed.
  resultSummary() {
    const countsById = {};
    for (const r of this.results) {
      const key = String(r.id);
      countsById[key] = (countsById[key] ?? 0) + 1;
    }
    const answered = Object.keys(countsById);
    return {
      countsById,
      summary: {
        pushed: this.pushed.size,
        answered: answered.length,
        duplicates: answered.filter((id) => countsById[id] > 1),
        missing: [...this.pushed.keys()].filter((id) => !(id in countsById)),
        unexpected: answered.filter((id) => !this.pushed.has(id)),
      },
    };
  }

  terminateAll() {
    for (const ws of this.wss.clients) ws.terminate();
  }
}

// Serves the worker socket on this cloud; returns its state for the admin routes.
export function attachWorkerSockets(cloud, log) {
  const sockets = new WorkerSockets({ keys: cloud.keys, events: cloud.events, log });
  cloud.upgradeRoutes.set(WS_PATH, (req, socket, head) => sockets.upgrade(req, socket, head));
  return sockets;
}

export function validateSettings(partial) {
  if (!isObject(partial)) throw new HttpError(400, { error: 'object_required' });
  for (const [key, value] of Object.entries(partial)) {
    const valid = SETTINGS[key];
    if (!valid) throw new HttpError(400, { error: 'unknown_field', field: key });
    if (!valid(value)) throw new HttpError(400, { error: 'bad_field', field: key });
  }
  return partial;
}
