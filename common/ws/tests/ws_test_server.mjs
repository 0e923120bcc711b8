// A scriptable TLS WebSocket server for the WebSocket client's tests.
//
//   node ws_test_server.mjs --dir <empty folder> --modules <folder holding node_modules/ws>
//
// Makes a throwaway CA in --dir and serves on two loopback ports: "port" with a certificate for 127.0.0.1
// and localhost, "wrongPort" with one for other names. Prints one JSON line {"ready": true, ...} and then
// one JSON line per event ({"event": "open" | "message" | "ping" | "close", "id", ...}). Reads one JSON
// command per line on standard input, applied to the newest connection; exits when standard input ends.
//
// Paths: "/reject..." answers the upgrade with 401, "/hang..." never answers it, "/nopong..." leaves the
// client's pings unanswered; any other path echoes every message back as text.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[at + 1];
}

const dir = option('--dir');
const require = createRequire(path.join(option('--modules'), 'package.json'));
const { WebSocketServer } = require('ws');

function openssl(args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

function makeCa(name) {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}-key.pem`);
  openssl(['req', '-x509', ...ec, '-days', '2', '-subj', `/CN=${name}`, '-addext',
    'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign', '-keyout', key,
    '-out', cert]);
  return { cert, key };
}

function makeLeaf(ca, name, altNames) {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}-key.pem`);
  const csr = path.join(dir, `${name}.csr`);
  const ext = path.join(dir, `${name}.cnf`);
  openssl(['req', '-new', ...ec, '-subj', `/CN=${name}`, '-keyout', key, '-out', csr]);
  fs.writeFileSync(ext, `subjectAltName=${altNames}\nextendedKeyUsage=serverAuth\n`);
  openssl(['x509', '-req', '-days', '2', '-in', csr, '-CA', ca.cert, '-CAkey', ca.key, '-set_serial',
    `0x${Date.now().toString(16)}${name.length}`, '-extfile', ext, '-out', cert]);
  return { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
}

const ca = makeCa('test-ca');
const otherCa = makeCa('other-ca');
const good = makeLeaf(ca, 'good', 'IP:127.0.0.1,DNS:localhost');
const wrong = makeLeaf(ca, 'wrong', 'IP:10.255.255.1,DNS:wrong.example.test');

function emit(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

const echo = new WebSocketServer({ noServer: true });
const silent = new WebSocketServer({ noServer: true, autoPong: false });
let nextId = 1;
let newest = null;

function track(ws, request) {
  const id = nextId++;
  newest = ws;
  emit({ event: 'open', id, url: request.url });
  ws.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    emit({ event: 'message', id, length: data.length, text: data.length <= 4096 ? text : null });
    ws.send(data, { binary: isBinary });
  });
  ws.on('ping', () => emit({ event: 'ping', id }));
  ws.on('close', (code, reason) => emit({ event: 'close', id, code, reason: reason.toString('utf8') }));
  ws.on('error', (err) => emit({ event: 'error', id, message: err.message }));
}

function listen(tls) {
  const server = https.createServer(tls);
  server.on('upgrade', (request, socket, head) => {
    if (request.url.startsWith('/reject')) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (request.url.startsWith('/hang')) return;
    const wss = request.url.startsWith('/nopong') ? silent : echo;
    wss.handleUpgrade(request, socket, head, (ws) => track(ws, request));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Sends one text message as several frames: parts are base64 byte strings, so a cut may fall inside a
// character; a ping can be slipped in between two frames.
function sendFragments(ws, parts, pingAfter) {
  parts.forEach((part, i) => {
    ws.send(Buffer.from(part, 'base64'), { binary: false, fin: i === parts.length - 1 });
    if (i === pingAfter) ws.ping();
  });
}

const commands = {
  send: (ws, c) => ws.send(c.text),
  fragments: (ws, c) => sendFragments(ws, c.parts, c.pingAfter ?? -1),
  close: (ws, c) => ws.close(c.code, c.reason ?? ''),
  drop: (ws) => ws.terminate(),
  stall: (ws) => ws._socket.pause(),  // stop reading, so the client's writes back up
};

const port = await listen(good);
const wrongPort = await listen(wrong);
emit({ ready: true, port, wrongPort, caFile: ca.cert, otherCaFile: otherCa.cert });

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (!newest) throw new Error('no connection yet');
  commands[command.do](newest, command);
});
input.on('close', () => process.exit(0));
