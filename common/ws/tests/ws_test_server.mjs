// A scriptable TLS WebSocket server for the WebSocket client's tests.
//
//   node ws_test_server.mjs --modules <folder holding node_modules/ws> --cert <PEM> --key <PEM>
//                           --wrong-cert <PEM> --wrong-key <PEM>
//
// Serves on two loopback ports: "port" with --cert (made for 127.0.0.1 and localhost), "wrongPort" with
// --wrong-cert (made for other names). Prints one JSON line {"ready": true, ...} and then
// one JSON line per event ({"event": "open" | "message" | "ping" | "close", "id", ...}). Reads one JSON
// command per line on standard input, applied to the newest connection; exits when standard input ends.
//
// Paths: "/reject..." answers the upgrade with 401, "/hang..." never answers it, "/nopong..." leaves the
// client's pings unanswered; any other path echoes every message back as text.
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

const require = createRequire(path.join(option('--modules'), 'package.json'));
const { WebSocketServer } = require('ws');

function tlsFiles(certOption, keyOption) {
  return { cert: fs.readFileSync(option(certOption)), key: fs.readFileSync(option(keyOption)) };
}

const good = tlsFiles('--cert', '--key');
const wrong = tlsFiles('--wrong-cert', '--wrong-key');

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
emit({ ready: true, port, wrongPort });

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  if (!newest) throw new Error('no connection yet');
  commands[command.do](newest, command);
});
input.on('close', () => process.exit(0));
