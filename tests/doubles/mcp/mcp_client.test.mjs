// The MCP client driver against a small stdio server written here: the handshake, the tool list, calls in
// order with their arguments, the environment the server gets, and the closing of its input.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const driver = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mcp_client.mjs');

// One JSON-RPC message a line. Its first argument picks a misbehaviour; its second is a file it writes once
// its input has closed.
const SERVER = String.raw`
import fs from 'node:fs';
import readline from 'node:readline';
const [mode, closedFile] = process.argv.slice(2);
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const tools = [
  { name: 'db_query', description: 'Run a query',
    inputSchema: { type: 'object', properties: { sql: { type: 'string' } } } },
  { name: 'search_pages', inputSchema: { type: 'object' } },
];
let calls = 0;
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  if (msg.method === 'initialize') {
    send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: '2024-11-05', capabilities: { tools: {} },
      serverInfo: { name: 'lumivern-db', version: '9.8.7' } } });
  } else if (msg.method === 'tools/list') {
    send({ jsonrpc: '2.0', id: msg.id, result: { tools } });
  } else if (msg.method === 'tools/call') {
    calls += 1;
    if (mode === 'rpc-error') {
      return send({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: 'unknown tool' } });
    }
    if (mode === 'exit') process.exit(3);
    const payload = { call: calls, name: msg.params.name, arguments: msg.params.arguments,
      env: { parent: process.env.MCP_TEST_PARENT ?? null, extra: process.env.MCP_TEST_EXTRA ?? null } };
    send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: JSON.stringify(payload) }],
      isError: msg.params.name === 'search_pages' } });
  } else {
    send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'method not found' } });
  }
});
lines.on('close', () => {
  fs.writeFileSync(closedFile, 'closed');
  process.exit(0);
});
`;

let folder;
let server;
before(() => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-client-'));
  server = path.join(folder, 'server.mjs');
  fs.writeFileSync(server, SERVER);
});
after(() => fs.rmSync(folder, { recursive: true, force: true }));

let scripts = 0;
// Runs the driver on `script` (an object, written to a file, or raw text); resolves {code, out, stderr}.
function drive(script) {
  const file = path.join(folder, `script-${++scripts}.json`);
  fs.writeFileSync(file, typeof script === 'string' ? script : JSON.stringify(script));
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [driver, file], {
      env: { ...process.env, MCP_TEST_PARENT: 'from-parent' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      try {
        resolve({ code, out: JSON.parse(stdout), stderr });
      } catch {
        reject(new Error(`stdout is not one JSON document: ${stdout}\nstderr: ${stderr}`));
      }
    });
  });
}

const serverScript = (mode, closedFile, calls, extra = {}) => ({
  command: process.execPath,
  args: [server, mode, closedFile],
  calls,
  ...extra,
});

describe('mcp client driver', () => {
  test('handshakes, lists the tools and prints each call result in order', async () => {
    const closed = path.join(folder, 'closed-ok');
    const calls = [
      { tool: 'db_query', arguments: { sql: 'SELECT 1', params: ['한글'] } },
      { tool: 'search_pages', arguments: { q: 'x', limit: 3 } },
      { tool: 'db_query' },
    ];
    const { code, out, stderr } = await drive(serverScript('ok', closed, calls, { env: { MCP_TEST_EXTRA: 'extra' } }));
    assert.equal(code, 0, stderr);
    assert.deepEqual(out.serverVersion, { name: 'lumivern-db', version: '9.8.7' });
    assert.equal(out.protocolVersion, '2024-11-05');
    assert.deepEqual(out.tools.map((t) => t.name), ['db_query', 'search_pages']);
    assert.deepEqual(out.tools[0].inputSchema.properties, { sql: { type: 'string' } });
    const payloads = out.results.map((r) => {
      assert.deepEqual(Object.keys(r.content[0]), ['type', 'text']);
      return [r.isError, JSON.parse(r.content[0].text)];
    });
    const env = { parent: 'from-parent', extra: 'extra' };
    assert.deepEqual(payloads, [
      [false, { call: 1, name: 'db_query', arguments: calls[0].arguments, env }],
      [true, { call: 2, name: 'search_pages', arguments: calls[1].arguments, env }],
      [false, { call: 3, name: 'db_query', arguments: {}, env }],
    ]);
    // The server ended because its input closed.
    assert.equal(fs.readFileSync(closed, 'utf8'), 'closed');
  });

  test('prints only an error and exits 1 when anything fails', async () => {
    const calls = [{ tool: 'db_query', arguments: {} }];
    const cases = [
      ['a JSON-RPC error', serverScript('rpc-error', path.join(folder, 'c1'), calls), /unknown tool/],
      ['a server that exits mid-call', serverScript('exit', path.join(folder, 'c2'), calls), /closed/i],
      ['a command that does not exist', { command: path.join(folder, 'missing'), calls }, /ENOENT/],
      ['a script that is not JSON', '{"command":', /JSON/],
      ['a script without calls', { command: process.execPath }, /calls/],
      ['a call without a tool name', { command: process.execPath, calls: [{ arguments: {} }] }, /calls/],
    ];
    for (const [label, script, message] of cases) {
      const { code, out } = await drive(script);
      assert.equal(code, 1, label);
      assert.deepEqual(Object.keys(out), ['error'], label);
      assert.match(out.error, message, label);
    }
  });
});
