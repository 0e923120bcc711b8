#!/usr/bin/env node
// Drives an MCP server over stdio with the official SDK's client, as an assistant would, so tests see
// the server through a real client's eyes (its handshake, its schema checks) rather than our own framing.
//
// Usage: node mcp_client.mjs <script.json>
//
// The script file:
//   {
//     "command": "/path/to/server",          the program to start
//     "args": ["--flag", "value"],           optional, its arguments
//     "env": {"NAME": "value"},              optional, added to (or replacing in) this process's environment
//     "timeoutMs": 60000,                    optional, the limit for each request
//     "calls": [{"tool": "db_query", "arguments": {...}}, ...]
//   }
//
// It connects (the SDK's initialize handshake), lists the tools, calls each tool in order, closes the
// client (which closes the server's standard input) and prints one JSON document on stdout:
//   {"serverVersion": <serverInfo>, "protocolVersion": <the version the server answered>,
//    "tools": <tools/list's tools>, "results": [<each tools/call result as the SDK parsed it>]}
// and exits 0. The server's standard error goes to ours. Any failure (a bad script, a server that does not
// start or answers a JSON-RPC error, a result the SDK refuses) prints {"error": "<message>"} and exits 1.
import fs from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function readScript(file) {
  if (!file) throw new Error('usage: node mcp_client.mjs <script.json>');
  const script = JSON.parse(fs.readFileSync(file, 'utf8'));
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (!isObject(script)) throw new Error('the script must be a JSON object');
  if (typeof script.command !== 'string' || script.command === '') throw new Error('script: "command" is required');
  if (script.args !== undefined && !(Array.isArray(script.args) && script.args.every((a) => typeof a === 'string'))) {
    throw new Error('script: "args" must be a list of strings');
  }
  const strings = (o) => isObject(o) && Object.values(o).every((v) => typeof v === 'string');
  if (script.env !== undefined && !strings(script.env)) {
    throw new Error('script: "env" must map names to strings');
  }
  if (!Array.isArray(script.calls) || !script.calls.every((c) => isObject(c) && typeof c.tool === 'string')) {
    throw new Error('script: "calls" must be a list of {tool, arguments}');
  }
  return script;
}

async function run(script) {
  // The SDK passes a server only a short list of variables by default; ours need the whole environment
  // (paths, locale, the test's own settings).
  const env = {};
  for (const [name, value] of Object.entries(process.env)) if (value !== undefined) env[name] = value;
  Object.assign(env, script.env ?? {});
  const { command, args = [] } = script;
  const transport = new StdioClientTransport({ command, args, env, stderr: 'inherit' });
  // Stdio has no use for the negotiated version; the client still hands it to a transport that asks.
  let protocolVersion = null;
  transport.setProtocolVersion = (version) => {
    protocolVersion = version;
  };
  const options = Number.isInteger(script.timeoutMs) && script.timeoutMs > 0 ? { timeout: script.timeoutMs } : {};
  const client = new Client({ name: 'lumi-test-mcp-client', version: '1.0.0' });
  try {
    await client.connect(transport, options);
    const { tools } = await client.listTools(undefined, options);
    const results = [];
    for (const call of script.calls) {
      results.push(await client.callTool({ name: call.tool, arguments: call.arguments ?? {} }, undefined, options));
    }
    return { serverVersion: client.getServerVersion() ?? null, protocolVersion, tools, results };
  } finally {
    await client.close().catch(() => {});
  }
}

function print(value) {
  return new Promise((resolve) => process.stdout.write(`${JSON.stringify(value)}\n`, resolve));
}

try {
  await print(await run(readScript(process.argv[2])));
  process.exitCode = 0;
} catch (err) {
  await print({ error: err instanceof Error ? err.message : String(err) });
  process.exitCode = 1;
}
