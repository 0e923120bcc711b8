// The HTTPS server: request intake, logging, fault injection and dispatch to the route modules.
import crypto from 'node:crypto';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { ADMIN_PREFIX, adminRoute } from './admin-routes.mjs';
import { Faults, play } from './faults.mjs';
import { googleRoute } from './google-routes.mjs';
import {
  BodyTooLarge,
  HttpError,
  bearer,
  describeRequest,
  parseJsonBody,
  readBody,
  sendError,
  sendJson,
  splitTarget,
} from './http-util.mjs';
import { CloudState } from './state.mjs';
import { makeCertificates } from './tls.mjs';
import { TokenKeys } from './tokens.mjs';
import { updateRoute } from './update-routes.mjs';
import { webRoute } from './web-routes.mjs';
import { workerRoute } from './worker-routes.mjs';
import { attachWorkerSockets } from './worker-socket.mjs';
import { wsAdminRoute } from './ws-admin-routes.mjs';

function sameSecret(a, b) {
  const x = Buffer.from(a ?? '');
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// Starts a devcloud on host:port with certificates in stateDir. `log` receives one line per request.
// `demo`: the consent page signs in the demo user (its sessions are kept in stateDir); `autoConsent`: the
// consent page sends the browser straight back; `launcherVersion`: the version the update manifest names.
export async function startDevCloud({
  host = '127.0.0.1',
  port = 0,
  stateDir,
  log = null,
  demo = false,
  autoConsent = false,
  launcherVersion = null,
} = {}) {
  const { caFile, certFile, keyFile } = makeCertificates(stateDir);
  const cloud = {
    state: new CloudState({ demo, sessionsFile: path.join(stateDir, 'demo-sessions.json') }),
    autoConsent,
    launcherVersion,
    keys: new TokenKeys(),
    faults: new Faults(),
    // Lets later parts (the worker socket) react to admin actions such as a lease revocation.
    events: new EventEmitter(),
    adminToken: crypto.randomBytes(24).toString('base64url'),
    // Path -> handler(req, socket, head, cloud) for protocol upgrades; the worker socket registers "/ws/v2".
    upgradeRoutes: new Map(),
    caFile: path.resolve(caFile),
  };
  cloud.workerSockets = attachWorkerSockets(cloud, log);

  async function handle(req, res) {
    const { path: reqPath, rawQuery, query } = splitTarget(req.url);
    const method = req.method;
    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      log?.(`${method} ${reqPath} <body refused: ${err instanceof BodyTooLarge ? 'too large' : err.message}>`);
      if (err instanceof BodyTooLarge) {
        res.setHeader('Connection', 'close');
        sendJson(res, 413, { error: 'too_large' });
      } else {
        req.socket.destroy();
      }
      return;
    }
    log?.(describeRequest(method, reqPath, rawQuery, req.headers, body));

    const admin = reqPath.startsWith(ADMIN_PREFIX);
    if (!admin) {
      const headers = { ...req.headers };
      cloud.state.requests.push({ method, path: reqPath, query: rawQuery, headers, body: body.toString('utf8') });
    }
    let parsed;
    const ctx = {
      ...cloud,
      req,
      res,
      method,
      path: reqPath,
      query,
      body,
      json: () => (parsed ??= { value: parseJsonBody(body) }).value,
    };
    try {
      if (admin) {
        if (!sameSecret(bearer(req), cloud.adminToken)) throw new HttpError(401, { error: 'unauthorized' });
        const route = adminRoute(method, reqPath) ?? wsAdminRoute(method, reqPath);
        if (!route) throw new HttpError(404, { error: 'not_found' });
        await route(ctx);
        return;
      }
      const fault = cloud.faults.take(method, reqPath);
      if (fault && (await play(fault, req, res))) return;
      const route =
        webRoute(method, reqPath) ??
        workerRoute(method, reqPath) ??
        googleRoute(method, reqPath) ??
        updateRoute(method, reqPath);
      if (!route) throw new HttpError(404, { error: 'not_found' });
      await route(ctx);
    } catch (err) {
      if (res.headersSent || req.socket.destroyed) return;
      if (err instanceof HttpError) sendError(res, err);
      else {
        process.stderr.write(`devcloud: ${method} ${reqPath}: ${err.stack ?? err}\n`);
        sendJson(res, 500, { error: 'internal' });
      }
    }
  }

  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
  server.on('request', (req, res) => {
    handle(req, res);
  });
  server.on('upgrade', (req, socket, head) => {
    const { path: reqPath, rawQuery } = splitTarget(req.url);
    log?.(describeRequest(`${req.method} (upgrade)`, reqPath, rawQuery, req.headers, Buffer.alloc(0)));
    const handler = cloud.upgradeRoutes.get(reqPath);
    if (handler) handler(req, socket, head, cloud);
    else socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
  });
  // A client that vanishes mid-handshake must not take the server down.
  server.on('tlsClientError', () => {});
  server.on('clientError', (_err, socket) => socket.destroy());

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  cloud.server = server;
  cloud.port = server.address().port;
  cloud.origin = `https://${host.includes(':') ? `[${host}]` : host}:${cloud.port}`;
  cloud.close = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
      // Upgraded sockets are no longer the HTTP server's to close.
      cloud.workerSockets.terminateAll();
    });
  return cloud;
}
