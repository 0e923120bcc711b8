// The stand-in agent tool's use of the Engine's database tools: starts the server named in the tool's MCP
// configuration (as the real tool does, over stdio, through the official SDK client), calls one tool, and
// prints what the real tool would stream for it: the tool use, then a result line holding the tool's text.
//   node mcp_call.mjs <mcp-config.json> <tool> <arguments as JSON>
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [configPath, tool, argumentsJson] = process.argv.slice(2);
const config = JSON.parse(readFileSync(configPath, 'utf8'));
const server = config.mcpServers['lumivern-db'];
const args = JSON.parse(argumentsJson);
const transport = new StdioClientTransport({ command: server.command, args: server.args, env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'stand-in-agent-tool', version: '1.0.0' });
try {
  await client.connect(transport);
  const name = `mcp__lumivern-db__${tool}`;
  console.log(JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 'mcp-1', name, input: args }] } }));
  const result = await client.callTool({ name: tool, arguments: args });
  const text = result.content.map((item) => item.text ?? '').join('');
  console.log(JSON.stringify({ type: 'result', result: text }));
} catch (error) {
  console.error(`mcp call failed: ${error.message}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
