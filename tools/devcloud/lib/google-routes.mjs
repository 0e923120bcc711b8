// A stand-in for Google's OAuth consent page (authorization-code flow with PKCE for installed apps) and the
// web service's side of exchanging its codes. Only the demo user can sign in here.
import crypto from 'node:crypto';
import { sendJson, sendRaw } from './http-util.mjs';

export const CONSENT_PATH = '/o/oauth2/v2/auth';
const APPROVE_PATH = `${CONSENT_PATH}/approve`;

// Parameters the page is opened with and that the consent form sends back unchanged.
const PARAMS = ['client_id', 'redirect_uri', 'response_type', 'scope', 'code_challenge', 'code_challenge_method'];
const OPTIONAL_PARAMS = ['access_type', 'prompt'];

// A desktop client may only be sent back to its own loopback listener, at the root path.
function loopbackRedirect(value) {
  const m = /^http:\/\/127\.0\.0\.1:([1-9][0-9]{0,4})\/$/.exec(value);
  return m !== null && Number(m[1]) <= 65535;
}

// The first reason the request cannot be consented to, or null.
function refusal(params) {
  for (const name of [...PARAMS, ...OPTIONAL_PARAMS]) {
    if (params.getAll(name).length > 1) return `Parameter given twice: ${name}`;
  }
  for (const name of PARAMS) {
    if ((params.get(name) ?? '') === '') return `Required parameter is missing: ${name}`;
  }
  if (!loopbackRedirect(params.get('redirect_uri'))) return 'redirect_uri must be http://127.0.0.1:<port>/';
  if (params.get('response_type') !== 'code') return 'response_type must be code';
  if (params.get('code_challenge_method') !== 'S256') return 'code_challenge_method must be S256';
  if (!/^[A-Za-z0-9_-]{43}$/.test(params.get('code_challenge'))) return 'code_challenge is not an S256 challenge';
  return null;
}

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function page(title, body) {
  return (
    '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">' +
    `<meta name="viewport" content="width=device-width,initial-scale=1"><title>${escapeHtml(title)}</title>` +
    '<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem;color:#202124}' +
    'button{font-size:1rem;padding:.6rem 1.2rem;border:0;border-radius:4px;background:#1a73e8;color:#fff}' +
    '.note{color:#5f6368;font-size:.85rem}</style></head>' +
    `<body><main>${body}</main></body></html>`
  );
}

function sendRefusal(res, status, reason) {
  const body =
    `<h1>Error ${status}: invalid_request</h1><p class="reason">${escapeHtml(reason)}</p>` +
    '<p class="note">devcloud stand-in for Google sign-in</p>';
  sendRaw(res, status, page('Sign-in refused', body), 'text/html; charset=utf-8');
}

function consentPage(params, user) {
  const hidden = [...PARAMS, ...OPTIONAL_PARAMS]
    .filter((name) => params.has(name))
    .map((name) => `<input type="hidden" name="${name}" value="${escapeHtml(params.get(name))}">`)
    .join('');
  return page(
    'Sign in - devcloud',
    '<h1>Sign in</h1>' +
      `<p>to continue to the desktop app as <b class="name">${escapeHtml(user.name)}</b> ` +
      `(<span class="email">${escapeHtml(user.email)}</span>)</p>` +
      `<form method="post" action="${APPROVE_PATH}">${hidden}` +
      '<button type="submit" id="approve">Sign in as the demo user</button></form>' +
      '<p class="note">devcloud stand-in for Google sign-in: nothing leaves this machine.</p>',
  );
}

// Issues a fresh one-time code for the request and sends the browser back to the client with it.
function redirectWithCode(ctx, params) {
  // Shaped like Google's codes, whose "/" the client must percent-decode.
  const code = `4/0${crypto.randomBytes(24).toString('base64url')}`;
  ctx.state.consentCodes.set(code, {
    challenge: params.get('code_challenge'),
    redirectUri: params.get('redirect_uri'),
    used: false,
  });
  const location = `${params.get('redirect_uri')}?code=${encodeURIComponent(code)}`;
  ctx.res.writeHead(302, { Location: location, 'Content-Length': 0 });
  ctx.res.end();
}

function consent(ctx, params, approved) {
  if (!ctx.state.demo) {
    sendRefusal(ctx.res, 503, 'No one can sign in here: start devcloud with --demo.');
    return;
  }
  const reason = refusal(params);
  if (reason) {
    sendRefusal(ctx.res, 400, reason);
    return;
  }
  if (approved || ctx.autoConsent) redirectWithCode(ctx, params);
  else sendRaw(ctx.res, 200, consentPage(params, ctx.state.demo), 'text/html; charset=utf-8');
}

const routes = {
  [`GET ${CONSENT_PATH}`]: (ctx) => consent(ctx, ctx.query, false),
  // The consent form's button; it carries the same parameters as the page's address.
  [`POST ${APPROVE_PATH}`]: (ctx) => consent(ctx, new URLSearchParams(ctx.body.toString('utf8')), true),
};

export function googleRoute(method, path) {
  return routes[`${method} ${path}`] ?? null;
}

const s256 = (verifier) => crypto.createHash('sha256').update(verifier, 'ascii').digest('base64url');

function invalidGrant(res, description) {
  sendJson(res, 400, {
    error: 'invalid_grant',
    google_error: 'invalid_grant',
    google_error_description: description,
    google_status: 400,
  });
}

// The web service's exchange of a code issued by the consent page: each code once, with the verifier of
// its challenge and the redirect URI it was issued for. False when `code` is not one of those codes.
export function exchangeConsentCode(ctx, body) {
  const grant = typeof body?.code === 'string' ? ctx.state.consentCodes.get(body.code) : undefined;
  if (!grant) return false;
  if (grant.used) {
    invalidGrant(ctx.res, 'Code was already redeemed.');
    return true;
  }
  // Any attempt uses the code up, as a failed exchange at Google does.
  grant.used = true;
  const verifier = body.code_verifier;
  const wellFormed = typeof verifier === 'string' && /^[A-Za-z0-9._~-]{43,128}$/.test(verifier);
  if (!wellFormed || s256(verifier) !== grant.challenge) {
    invalidGrant(ctx.res, 'Invalid code verifier.');
    return true;
  }
  if (body.redirect_uri !== grant.redirectUri) {
    invalidGrant(ctx.res, 'redirect_uri does not match the one the code was issued for.');
    return true;
  }
  const { email, name } = ctx.state.demo;
  const jwt = ctx.keys.sessionToken({ sub: email, email, name });
  ctx.state.addDemoSession(jwt);
  sendJson(ctx.res, 200, { jwt, user: { name, email } });
  return true;
}
