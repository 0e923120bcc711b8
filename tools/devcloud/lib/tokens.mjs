// Compact JWS with ES256, as the cloud signs worker tokens and execution leases.
import crypto from 'node:crypto';

const ES256_HEADER = { alg: 'ES256', typ: 'JWT' };

export const nowSeconds = () => Math.floor(Date.now() / 1000);

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const b64urlJson = (value) => b64url(Buffer.from(JSON.stringify(value), 'utf8'));

export function newP256Key() {
  return crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
}

export function publicJwk(publicKey) {
  const { x, y } = publicKey.export({ format: 'jwk' });
  return { kty: 'EC', crv: 'P-256', x, y };
}

// The signature is the fixed-width r||s form JWS uses, not DER.
export function signJws(header, payload, privateKey) {
  const input = `${b64urlJson(header)}.${b64urlJson(payload)}`;
  const sig = crypto.sign('sha256', Buffer.from(input, 'ascii'), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  return `${input}.${b64url(sig)}`;
}

const parsePart = (part) => JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));

// {payload} for a token signed by `publicKey` with ES256 that has not expired, else {error}.
export function verifyJws(token, publicKey, now = nowSeconds()) {
  const parts = typeof token === 'string' ? token.split('.') : [];
  if (parts.length !== 3) return { error: 'malformed' };
  let header;
  let payload;
  try {
    header = parsePart(parts[0]);
    payload = parsePart(parts[1]);
  } catch {
    return { error: 'malformed' };
  }
  if (!header || header.alg !== 'ES256') return { error: 'alg' };
  const sig = Buffer.from(parts[2], 'base64url');
  const data = Buffer.from(`${parts[0]}.${parts[1]}`, 'ascii');
  let valid = false;
  try {
    valid = sig.length === 64 && crypto.verify('sha256', data, { key: publicKey, dsaEncoding: 'ieee-p1363' }, sig);
  } catch {
    valid = false;
  }
  if (!valid) return { error: 'signature' };
  if (!payload || typeof payload !== 'object' || !Number.isInteger(payload.exp)) return { error: 'exp' };
  if (now >= payload.exp) return { error: 'expired' };
  return { payload };
}

// The signing keys of this cloud: session tokens, worker tokens, execution leases.
export class TokenKeys {
  constructor() {
    this.sessionKey = newP256Key();
    this.workerKey = newP256Key();
    this.leaseKey = newP256Key();
  }

  // A session token of the web service. Clients treat it as opaque; the cloud knows it by its text.
  sessionToken({ sub, email, name, iat = nowSeconds(), exp = iat + 30 * 24 * 3600 }) {
    const jti = crypto.randomBytes(12).toString('base64url');
    return signJws(ES256_HEADER, { sub, email, name, iat, exp, jti }, this.sessionKey.privateKey);
  }

  workerToken({ sub, org, role, iat = nowSeconds(), exp = iat + 900 }) {
    return signJws(ES256_HEADER, { sub, org, role, iat, exp }, this.workerKey.privateKey);
  }

  verifyWorkerToken(token, now) {
    return verifyJws(token, this.workerKey.publicKey, now);
  }

  leasePubJwk() {
    return publicJwk(this.leaseKey.publicKey);
  }

  // Only the claims the caller gives are written, so tests can leave any of them out or give odd types.
  lease(claims = {}) {
    const iat = nowSeconds();
    const payload = {};
    for (const key of ['org', 'dept', 'binding_id', 'jti', 'scopes']) {
      if (key in claims) payload[key] = claims[key];
    }
    payload.iat = iat;
    const ttl = Number.isFinite(claims.ttlSeconds) ? claims.ttlSeconds : 300;
    payload.exp = 'exp' in claims ? claims.exp : iat + ttl;
    const header = claims.header && typeof claims.header === 'object' ? claims.header : ES256_HEADER;
    return signJws(header, payload, this.leaseKey.privateKey);
  }
}
