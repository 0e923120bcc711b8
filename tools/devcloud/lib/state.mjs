// Everything the emulated cloud knows, in memory. Tests script it through the admin routes.
import fs from 'node:fs';
import { HttpError } from './http-util.mjs';

export const DEFAULT_CATALOG = '{"connectors":[]}';

// Members of an organisation that the admin API may set; the rest is what clients sent.
const ORG_SETTABLE = {
  connections: (v) => Array.isArray(v),
  catalog: () => true,
  mirrorRows: (v) => v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every(Array.isArray),
  chatRows: (v) => Array.isArray(v),
  convMetaRows: (v) => Array.isArray(v),
  mirrorQuotaRows: (v) => v === null || Number.isFinite(v),
  pages: (v) => Array.isArray(v) && v.every((p) => p !== null && typeof p === 'object' && !Array.isArray(p)),
};

function newOrg() {
  return {
    connections: [],
    catalog: DEFAULT_CATALOG,
    mirrorRows: {},
    chatRows: [],
    convMetaRows: [],
    mirrorQuotaRows: null,
    pages: [],
    // Reported by clients:
    registrations: [],
    disabled: [],
    schemas: {},
    pushedRows: {},
    agentOutputs: [],
  };
}

// Who signs in on the consent page when the cloud runs with the demo seed: an owner of one organisation
// and a plain member of another, whose locale switches the Launcher to English.
export const DEMO_USER = Object.freeze({
  email: 'demo@example.com',
  name: 'Demo User',
  organizations: Object.freeze([
    Object.freeze({ org_id: 'demo-org-1', org_name: '한빛상사', role: 'owner', locale: 'ko-KR' }),
    Object.freeze({ org_id: 'demo-org-2', org_name: 'Demo Labs', role: 'member', locale: 'en-US' }),
  ]),
});

export class CloudState {
  // `demo`: the consent page signs in DEMO_USER. `sessionsFile`: where the demo sessions issued so far are
  // kept, so a restarted cloud still knows the session a client stored.
  constructor({ demo = false, sessionsFile = null } = {}) {
    this.demo = demo ? DEMO_USER : null;
    this.sessionsFile = demo ? sessionsFile : null;
    this.clear();
    for (const jwt of this.savedDemoSessions()) this.addDemoSession(jwt, false);
  }

  savedDemoSessions() {
    if (!this.sessionsFile || !fs.existsSync(this.sessionsFile)) return [];
    try {
      const saved = JSON.parse(fs.readFileSync(this.sessionsFile, 'utf8'));
      return Array.isArray(saved) ? saved.filter((jwt) => typeof jwt === 'string' && jwt !== '') : [];
    } catch {
      // A damaged file costs the stored sessions, not the start.
      return [];
    }
  }

  reset() {
    this.clear();
    this.saveDemoSessions();
  }

  clear() {
    this.users = new Map(); // session jwt -> {jwt, email, name, organizations}
    this.demoSessions = [];
    this.googleCodes = new Map(); // code -> {status, json} | {status, text}
    this.consentCodes = new Map(); // code -> {challenge, redirectUri, used}
    this.orgs = new Map();
    this.pollQueue = []; // answers of GET /api/desktop/poll, oldest first
    this.claudeToken = { status: 200, json: { status: 'pending' } };
    this.desktopResults = [];
    this.revocations = [];
    this.requests = [];
  }

  org(orgId) {
    let org = this.orgs.get(orgId);
    if (!org) {
      org = newOrg();
      this.orgs.set(orgId, org);
    }
    return org;
  }

  setOrg(orgId, partial) {
    if (!partial || typeof partial !== 'object' || Array.isArray(partial)) {
      throw new HttpError(400, { error: 'object_required' });
    }
    for (const [key, value] of Object.entries(partial)) {
      const valid = ORG_SETTABLE[key];
      if (!valid) throw new HttpError(400, { error: 'unknown_field', field: key });
      if (!valid(value)) throw new HttpError(400, { error: 'bad_field', field: key });
    }
    const org = this.org(orgId);
    for (const [key, value] of Object.entries(partial)) {
      // The catalog is served as text; a JSON value is accepted for convenience.
      org[key] = key === 'catalog' && typeof value !== 'string' ? JSON.stringify(value) : value;
    }
    return org;
  }

  addUser({ jwt, email, name, organizations }) {
    if (typeof jwt !== 'string' || jwt === '') throw new HttpError(400, { error: 'jwt_required' });
    const user = { jwt, email: email ?? '', name: name ?? '', organizations: organizations ?? [] };
    this.users.set(jwt, user);
    return user;
  }

  // Registers a session of the demo user (a fresh copy of its organisations, which clients may not change).
  addDemoSession(jwt, save = true) {
    const { email, name, organizations } = this.demo;
    this.addUser({ jwt, email, name, organizations: structuredClone(organizations) });
    this.demoSessions.push(jwt);
    if (save) this.saveDemoSessions();
  }

  saveDemoSessions() {
    if (!this.sessionsFile) return;
    const tmp = `${this.sessionsFile}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify(this.demoSessions), { mode: 0o600 });
    fs.renameSync(tmp, this.sessionsFile);
  }

  // The user's organisation entry with a string org_id equal to `orgId`.
  membership(user, orgId) {
    if (typeof orgId !== 'string' || !Array.isArray(user.organizations)) return null;
    const matches = (e) => e && typeof e === 'object' && typeof e.org_id === 'string' && e.org_id === orgId;
    return user.organizations.find(matches) ?? null;
  }
}

// One page of a cursor pull over `rows`; the cursor is the 0-based index of the next row.
export function page(rows, query, defaultLimit = 500) {
  const after = Math.max(0, Number.parseInt(query.get('after') ?? '0', 10) || 0);
  const asked = Number.parseInt(query.get('limit') ?? '', 10);
  const limit = Number.isFinite(asked) && asked > 0 ? asked : defaultLimit;
  const slice = rows.slice(after, after + limit);
  return { rows: slice, nextCursor: after + slice.length, done: after + slice.length >= rows.length };
}
