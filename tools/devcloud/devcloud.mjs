#!/usr/bin/env node
// A local stand-in for the product's cloud (web service, worker REST, leases), scriptable through /_admin/.
// Prints one JSON "ready" line on stdout once it listens.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startDevCloud } from './lib/server.mjs';

const USAGE =
  'usage: devcloud.mjs [--port N] [--host 127.0.0.1] [--state-dir DIR] [--log] [--exit-with-stdin]\n' +
  '                    [--demo] [--auto-consent] [--launcher-version X.Y.Z]';

async function main() {
  let args;
  try {
    args = parseArgs({
      options: {
        port: { type: 'string', default: '0' },
        host: { type: 'string', default: '127.0.0.1' },
        'state-dir': { type: 'string' },
        log: { type: 'boolean', default: false },
        // For test fixtures: end when the parent goes away, even if it could not stop us.
        'exit-with-stdin': { type: 'boolean', default: false },
        demo: { type: 'boolean', default: false },
        'auto-consent': { type: 'boolean', default: false },
        'launcher-version': { type: 'string' },
      },
    }).values;
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const port = Number(args.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write(`bad --port: ${args.port}\n${USAGE}\n`);
    process.exit(2);
  }

  const version = args['launcher-version'];
  if (version !== undefined && !/^v?[0-9]+(\.[0-9]+)*([-+][0-9A-Za-z.+-]*)?$/.test(version)) {
    process.stderr.write(`bad --launcher-version: ${version}\n${USAGE}\n`);
    process.exit(2);
  }

  const ownDir = !args['state-dir'];
  const stateDir = path.resolve(args['state-dir'] ?? fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-')));
  fs.mkdirSync(stateDir, { recursive: true });

  const log = args.log ? (line) => process.stderr.write(`${line}\n`) : null;
  const cloud = await startDevCloud({
    host: args.host,
    port,
    stateDir,
    log,
    demo: args.demo,
    autoConsent: args['auto-consent'],
    launcherVersion: version ?? null,
  });

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await cloud.close();
    if (ownDir) fs.rmSync(stateDir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (args['exit-with-stdin']) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }

  const { port: bound, origin, caFile, adminToken } = cloud;
  process.stdout.write(`${JSON.stringify({ ready: true, port: bound, origin, caFile, adminToken })}\n`);
}

main().catch((err) => {
  process.stderr.write(`devcloud: ${err.stack ?? err}\n`);
  process.exit(1);
});
