// A stand-in for the agent command-line tool's script, for the script host (node) and for .cmd shims on
// Windows, where the shell stand-in beside it cannot run. It speaks as the shell stand-in does: it records its
// arguments and environment to $LUMI_STANDIN_RECORD (one argument per line after "args:", then "env:" lines
// for the variables named in $LUMI_STANDIN_ENV_NAMES, then "cwd=") and plays $LUMI_STANDIN_PLAY:
//   out <text>      one line on standard output
//   err <text>      one line on standard error
//   sleep <secs>    silence
//   exit <code>     ends with that code
'use strict';
const fs = require('node:fs');

const env = process.env;
if (env.LUMI_STANDIN_RECORD) {
  const lines = ['args:', ...process.argv.slice(2), 'env:'];
  for (const name of (env.LUMI_STANDIN_ENV_NAMES || '').split(' ').filter(Boolean)) {
    lines.push(name in env ? `${name}=${env[name]}` : `${name} unset`);
  }
  lines.push(`cwd=${process.cwd()}`);
  fs.writeFileSync(env.LUMI_STANDIN_RECORD, lines.join('\n') + '\n');
}
if (!env.LUMI_STANDIN_PLAY) process.exit(0);

const pause = new Int32Array(new SharedArrayBuffer(4));
for (const line of fs.readFileSync(env.LUMI_STANDIN_PLAY, 'utf8').split(/\r?\n/)) {
  const space = line.indexOf(' ');
  const verb = space < 0 ? line : line.slice(0, space);
  const rest = space < 0 ? '' : line.slice(space + 1);
  if (verb === 'out') fs.writeSync(1, rest + '\n');
  else if (verb === 'err') fs.writeSync(2, rest + '\n');
  else if (verb === 'sleep') Atomics.wait(pause, 0, 0, Number(rest) * 1000);
  else if (verb === 'exit') process.exit(Number(rest));
}
process.exit(0);
