// A stand-in for the agent command-line tool's script, for the script host (node) and for .cmd shims on
// Windows, where the shell stand-in beside it cannot run. It speaks as the shell stand-in does: it records its
// arguments and environment to $LUMI_STANDIN_RECORD (one argument per line after "args:", then "env:" lines
// for the variables named in $LUMI_STANDIN_ENV_NAMES, the folder and the start time in seconds) and plays
// $LUMI_STANDIN_PLAY:
//   out <text>      one line on standard output
//   err <text>      one line on standard error
//   errhex <hex>    raw bytes on standard error
//   sleep <secs>    silence
//   repeat <n> <secs> <text>   <text> n times, <secs> apart (0: at once)
//   sleeper <file>  starts a process that lives on, its pid written to <file>
//   write <name> <text>   writes <text> to <name> in the working folder and prints the Write tool use
//   mcp <tool> <arguments as JSON>   calls the tool on the database tool server named by --mcp-config, through
//                   mcp_call.mjs ($LUMI_STANDIN_MCP_CALL, or beside this file)
//   exit <code>     ends with that code
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const env = process.env;
const args = process.argv.slice(2);
if (env.LUMI_STANDIN_RECORD) {
  const lines = ['args:', ...args, 'env:'];
  for (const name of (env.LUMI_STANDIN_ENV_NAMES || '').split(' ').filter(Boolean)) {
    lines.push(name in env ? `${name}=${env[name]}` : `${name} unset`);
  }
  lines.push(`cwd=${process.cwd()}`, `started=${Date.now() / 1000}`);
  fs.writeFileSync(env.LUMI_STANDIN_RECORD, lines.join('\n') + '\n');
}
if (!env.LUMI_STANDIN_PLAY) process.exit(0);

const mcpConfig = args[args.indexOf('--mcp-config') + 1];
const pause = new Int32Array(new SharedArrayBuffer(4));
const sleep = (seconds) => Atomics.wait(pause, 0, 0, Number(seconds) * 1000);
const words = (text, count) => {
  const parts = [];
  let rest = text;
  for (let i = 0; i < count - 1; i++) {
    const space = rest.indexOf(' ');
    parts.push(space < 0 ? rest : rest.slice(0, space));
    rest = space < 0 ? '' : rest.slice(space + 1);
  }
  return [...parts, rest];
};

for (const line of fs.readFileSync(env.LUMI_STANDIN_PLAY, 'utf8').split(/\r?\n/)) {
  const [verb, rest] = words(line, 2);
  if (verb === 'out') fs.writeSync(1, rest + '\n');
  else if (verb === 'err') fs.writeSync(2, rest + '\n');
  else if (verb === 'errhex') fs.writeSync(2, Buffer.from(rest, 'hex'));
  else if (verb === 'sleep') sleep(rest);
  else if (verb === 'repeat') {
    const [count, seconds, text] = words(rest, 3);
    for (let i = 0; i < Number(count); i++) {
      fs.writeSync(1, text + '\n');
      if (Number(seconds) > 0) sleep(seconds);
    }
  } else if (verb === 'sleeper') {
    const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 300000)'], { stdio: 'ignore' });
    fs.writeFileSync(rest, String(child.pid));
    child.unref();
  } else if (verb === 'write') {
    const [name, text] = words(rest, 2);
    const file = path.join(process.cwd(), name);
    fs.writeFileSync(file, text + '\n');
    const use = { type: 'tool_use', id: `w-${name}`, name: 'Write', input: { file_path: file } };
    fs.writeSync(1, JSON.stringify({ type: 'assistant', message: { content: [use] } }) + '\n');
  } else if (verb === 'mcp') {
    const [tool, json] = words(rest, 2);
    const script = env.LUMI_STANDIN_MCP_CALL || path.join(__dirname, 'mcp_call.mjs');
    const run = spawnSync(process.execPath, [script, mcpConfig, tool, json], { stdio: 'inherit' });
    if (run.status !== 0) process.exit(1);
  } else if (verb === 'exit') process.exit(Number(rest));
}
process.exit(0);
