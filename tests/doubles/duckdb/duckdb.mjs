// A `duckdb` command for tests: the real DuckDB engine (@duckdb/node-api) behind the command-line shell's
// interface, as far as the Engine uses it. No DuckDB shell exists in Debian or npm.
//
//   duckdb [-readonly] [-safe] [-bail] [FILE]      (options may also be spelled with two dashes)
//
// FILE opens that database (created when missing, unless read-only); without it the database is in memory.
// ~/.duckdbrc, when there is one, runs first ("-- Loading resources from ..." on standard error). The
// script comes on standard input, read to its end. A line that starts with "." while no SQL is pending
// is a dot command: .mode MODE (printed: list, csv, tabs), .separator COL [ROW], .headers on|off,
// .nullvalue TEXT, .bail on|off, .print TEXT..., .safe_mode, .quit, .exit [CODE]. Other lines gather into
// SQL, run once the text ends in ";" outside quotes and comments; what is left at the end of the input runs
// too.
//
// Like the shell, it offers getenv(NAME) (the value, or NULL). Safe mode (-safe, or .safe_mode at any point;
// never undone) takes getenv away and sets the engine's enable_external_access to false, so that no file
// but the database (nor ATTACH of another), and no network, can be read; the engine itself enforces that,
// and its lock_configuration and extension settings, as in the shell.
//
// Output, as the real shell writes it:
// - list (and tabs) mode: with headers on, the column names joined by the column separator and ended by
//   the row separator; then each row the same way. Values are printed raw (no quoting or escaping); NULL
//   prints as the null text. Defaults: "|" and "\n", headers on, null text empty.
// - csv mode: separators "," and "\r\n"; a field is put in double quotes (inner ones doubled) when it is
//   empty or holds the column separator, a double or single quote, a space, a control character, DEL or
//   any non-ASCII character; NULL prints as the null text, unquoted.
// - values: the engine's own cast of each value to VARCHAR (what the shell prints): 3.50, true,
//   2024-01-02, blobs as \x00 escapes, lists as [1, 2].
// - statements that return no rows (CREATE, INSERT, ATTACH, ...) print nothing.
// - EXPLAIN prints, in any mode, a title box ("Physical Plan") and the plan's text, as the shell does.
// - the shell's default box rendering and its other modes are not imitated: a result in one is an error.
//
// Errors: the engine's message on standard error as the shell prints it ("Parser Error: syntax error at or
// near ...", with the engine's "LINE 1:" lines; "Error: " goes only before a message that names no kind of
// error), and the exit code is 1. The real shell reading a script from a pipe goes on with the next
// statement after a failed one; this one stops there, as the real one does with -bail (".bail off" makes it
// go on, still ending with 1): after a failed ATTACH no later statement may run as if it had worked.

import fs from 'node:fs';
import path from 'node:path';

import { DuckDBInstance, ResultReturnType, StatementType } from '@duckdb/node-api';

class ShellError extends Error {}

// The shell's output modes. Only list, csv, tabs (and trash, which prints nothing) render here; choosing
// another is allowed, as a start-up file may, but a result printed in it is an error.
const kModes = ['ascii', 'box', 'column', 'csv', 'duckbox', 'html', 'insert', 'json', 'jsonlines', 'latex'];
kModes.push('line', 'list', 'markdown', 'quote', 'table', 'tabs', 'tcl', 'trash');

function errorLine(message) {
  // The engine's messages start with their kind ("Catalog Error: ..."); the shell prefixes the others.
  return /^[A-Za-z][A-Za-z ]*Error:/.test(message) ? message : `Error: ${message}`;
}

// Dot command arguments as the shell splits them: blanks separate, single or double quotes group, and
// backslash escapes are resolved except inside single quotes.
function splitArguments(line) {
  const blank = (c) => ' \t\n\v\f\r'.includes(c);
  const args = [];
  let i = 0;
  while (i < line.length) {
    while (i < line.length && blank(line[i])) i++;
    if (i >= line.length) break;
    const quote = line[i] === '"' || line[i] === "'" ? line[i] : null;
    let arg = '';
    if (quote) {
      i++;
      while (i < line.length && line[i] !== quote) {
        if (line[i] === '\\' && quote === '"' && i + 1 < line.length) arg += line[i++];
        arg += line[i++];
      }
      i++;
      args.push(quote === '"' ? resolveBackslashes(arg) : arg);
    } else {
      while (i < line.length && !blank(line[i])) arg += line[i++];
      args.push(resolveBackslashes(arg));
    }
  }
  return args;
}

function resolveBackslashes(text) {
  const simple = { a: '\x07', b: '\b', t: '\t', n: '\n', v: '\v', f: '\f', r: '\r' };
  Object.assign(simple, { '"': '"', "'": "'", '\\': '\\' });
  let out = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '\\' || i + 1 >= text.length) {
      out += text[i];
      continue;
    }
    const next = text[++i];
    if (next in simple) {
      out += simple[next];
    } else if (/[0-7]/.test(next)) {
      let digits = next;
      while (digits.length < 3 && /[0-7]/.test(text[i + 1] ?? '')) digits += text[++i];
      out += String.fromCharCode(parseInt(digits, 8));
    } else {
      out += '\\' + next;
    }
  }
  return out;
}

// Splits SQL text at the semicolons that end statements (not those inside quotes or comments). `complete`
// tells whether the text ends with such a semicolon, ignoring blanks and comments after it.
export function splitStatements(text) {
  const statements = [];
  let start = 0;
  let significant = false;
  let i = 0;
  let unterminated = false;
  while (i < text.length) {
    const c = text[i];
    if (c === '-' && text[i + 1] === '-') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end + 1;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      if (end < 0) {
        unterminated = true;
        i = text.length;
      } else {
        i = end + 2;
      }
    } else if (c === "'" || c === '"') {
      significant = true;
      let j = i + 1;
      for (;;) {
        if (j >= text.length) {
          unterminated = true;
          break;
        }
        if (text[j] === c) {
          if (text[j + 1] === c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      i = j + 1;
    } else if (c === '$' && /^\$[A-Za-z_]*\$/.test(text.slice(i))) {
      significant = true;
      const tag = text.slice(i).match(/^\$[A-Za-z_]*\$/)[0];
      const end = text.indexOf(tag, i + tag.length);
      if (end < 0) {
        unterminated = true;
        i = text.length;
      } else {
        i = end + tag.length;
      }
    } else if (c === ';') {
      if (significant) statements.push(text.slice(start, i));
      start = i + 1;
      significant = false;
      i++;
    } else {
      if (!/\s/.test(c)) significant = true;
      i++;
    }
  }
  const rest = significant || unterminated ? text.slice(start) : '';
  return { statements, rest, complete: statements.length > 0 && rest === '' && !unterminated };
}

class Shell {
  constructor(connection, out) {
    this.connection = connection;
    this.out = out;
    this.mode = 'duckbox';
    this.columnSeparator = '|';
    this.rowSeparator = '\n';
    this.headers = true;
    this.nullText = '';
    this.bail = true;
    this.failed = false;
    this.exitCode = null;
    this.safe = false;
  }

  // The shell's own getenv, as a macro over this process's environment.
  async offerGetenv() {
    const literal = (text) => `'${text.replaceAll("'", "''")}'`;
    const pairs = Object.entries(process.env).map(([name, value]) => `(${literal(name)}, ${literal(value)})`);
    const table = pairs.length > 0 ? `(VALUES ${pairs.join(', ')}) AS env(name, value)` : null;
    const body = table ? `(SELECT any_value(value) FROM ${table} WHERE env.name = n)` : 'NULL::VARCHAR';
    await this.connection.run(`CREATE OR REPLACE TEMP MACRO getenv(n) AS ${body}`);
  }

  async enterSafeMode() {
    if (this.safe) return;
    this.safe = true;
    await this.connection.run('DROP MACRO IF EXISTS temp.getenv');
    await this.connection.run('SET enable_external_access = false');
  }

  fail(message) {
    process.stderr.write(errorLine(message) + '\n');
    this.failed = true;
  }

  // False once the script must stop.
  shouldGoOn() {
    return this.exitCode === null && !(this.failed && this.bail);
  }

  async dotCommand(line) {
    const [name, ...args] = splitArguments(line.slice(1));
    const usage = (text) => {
      throw new ShellError(`Usage: ${text}`);
    };
    switch (name) {
      case 'mode': {
        if (args.length === 0) {
          this.out(`current output mode: ${this.mode}\n`);
          return;
        }
        if (!kModes.includes(args[0])) throw new ShellError(`mode should be one of: ${kModes.join(' ')}`);
        this.mode = args[0];
        // As in the shell, these modes bring their own separators.
        const separators = { list: ['|', '\n'], csv: [',', '\r\n'], tabs: ['\t', '\n'] };
        if (this.mode in separators) [this.columnSeparator, this.rowSeparator] = separators[this.mode];
        return;
      }
      case 'separator':
        if (args.length < 1 || args.length > 2) usage('.separator COL ?ROW?');
        this.columnSeparator = args[0];
        if (args.length === 2) this.rowSeparator = args[1];
        return;
      case 'headers':
      case 'header':
        if (args.length !== 1) usage('.headers on|off');
        this.headers = booleanArgument(args[0]);
        return;
      case 'nullvalue':
        if (args.length !== 1) usage('.nullvalue STRING');
        this.nullText = args[0];
        return;
      case 'bail':
        if (args.length !== 1) usage('.bail on|off');
        this.bail = booleanArgument(args[0]);
        return;
      case 'print':
        this.out(args.join(' ') + '\n');
        return;
      case 'safe_mode':
        if (args.length !== 0) usage('.safe_mode');
        try {
          await this.enterSafeMode();
        } catch (error) {
          throw new ShellError(error.message);
        }
        return;
      case 'quit':
        this.exitCode = this.failed ? 1 : 0;
        return;
      case 'exit':
        this.exitCode = args.length > 0 ? Number.parseInt(args[0], 10) || 0 : 0;
        return;
      default:
        throw new ShellError(`unknown command or invalid arguments: "${name ?? ''}"`);
    }
  }

  async runSql(text) {
    const { statements, rest } = splitStatements(text);
    if (rest !== '') statements.push(rest);
    for (const statement of statements) {
      if (!this.shouldGoOn()) return;
      try {
        await this.runStatement(statement);
      } catch (error) {
        this.fail(error.message);
      }
    }
  }

  async runStatement(sql) {
    const prepared = await this.connection.prepare(sql);
    if (prepared.statementType === StatementType.EXPLAIN) {
      const rows = await (await prepared.run()).getRows();
      this.renderExplain(rows.map((row) => row.map((value) => (value === null ? '' : String(value)))));
      return;
    }
    if (prepared.statementType === StatementType.SELECT) {
      const names = [];
      for (let i = 0; i < prepared.columnCount; i++) names.push(prepared.columnName(i));
      // The shell prints each value as the engine's cast to VARCHAR; the engine makes that cast here too.
      // The line break keeps a trailing "--" comment from swallowing the parenthesis.
      let reader = null;
      try {
        reader = await this.connection.runAndReadAll(`SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (\n${sql}\n)`);
      } catch {
        // Runs again below as written, so that a failure reads as the shell would report it.
      }
      if (reader) {
        this.render(names, reader.getRows());
        return;
      }
    }
    const result = await prepared.run();
    if (result.returnType !== ResultReturnType.QUERY_RESULT) return;
    const rows = await result.getRows();
    this.render(
      result.columnNames(),
      rows.map((row) => row.map((value) => (value === null ? null : String(value)))),
    );
  }

  // The shell prints a plan in every output mode the same way: a title box per plan, then the plan's text.
  renderExplain(rows) {
    const titles = {
      logical_plan: ' Unoptimized Logical Plan  ',
      logical_opt: '  Optimized Logical Plan   ',
      physical_plan: '       Physical Plan       ',
    };
    let text = '';
    for (const [key, plan] of rows) {
      if (key in titles) {
        const [outer, inner] = ['─'.repeat(29), '─'.repeat(27)];
        text += `\n┌${outer}┐\n│┌${inner}┐│\n││${titles[key]}││\n│└${inner}┘│\n└${outer}┘\n`;
      }
      text += plan;
    }
    this.out(text);
  }

  render(names, rows) {
    if (this.mode === 'trash') return;
    if (!['list', 'csv', 'tabs'].includes(this.mode)) {
      throw new ShellError(
        `the ${this.mode} output mode is not imitated by this duckdb stand-in; use .mode list or csv`,
      );
    }
    const field =
      this.mode === 'csv'
        ? (value) => (value === null ? this.nullText : csvField(value, this.columnSeparator))
        : (value) => (value === null ? this.nullText : value);
    let text = '';
    if (this.headers) text += names.map(field).join(this.columnSeparator) + this.rowSeparator;
    for (const row of rows) text += row.map(field).join(this.columnSeparator) + this.rowSeparator;
    this.out(text);
  }
}

function booleanArgument(text) {
  const lower = text.toLowerCase();
  if (['on', 'yes', 'true', '1'].includes(lower)) return true;
  if (['off', 'no', 'false', '0'].includes(lower)) return false;
  throw new ShellError(`not a boolean value: "${text}"`);
}

function csvField(value, separator) {
  // Anything but printable ASCII other than the blank and the two quotes asks for quotes.
  const needsQuotes =
    value === '' || /[^!#-&(-~]/.test(value) || (separator !== '' && value.includes(separator));
  return needsQuotes ? `"${value.replaceAll('"', '""')}"` : value;
}

function parseArguments(argv) {
  const options = { readonly: false, safe: false, file: null };
  for (const raw of argv) {
    const arg = raw.startsWith('--') ? raw.slice(1) : raw;
    if (arg === '-readonly') options.readonly = true;
    else if (arg === '-safe') options.safe = true;
    else if (arg === '-bail') continue;
    else if (arg.startsWith('-')) throw new ShellError(`unknown option: ${raw}`);
    else if (options.file === null) options.file = arg;
    else throw new ShellError('this duckdb stand-in takes one database file; SQL comes on standard input');
  }
  return options;
}

async function readStandardInput() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function runScript(shell, script) {
  // Blanks and comments alone do not start a statement.
  const blank = (text) => {
    const { statements, rest } = splitStatements(text);
    return statements.length === 0 && rest === '';
  };
  let pending = '';
  for (const line of script.split('\n')) {
    if (!shell.shouldGoOn()) return;
    if (blank(pending) && line.startsWith('.')) {
      pending = '';
      try {
        await shell.dotCommand(line.replace(/\r$/, ''));
      } catch (error) {
        if (!(error instanceof ShellError)) throw error;
        shell.fail(error.message);
      }
      continue;
    }
    pending += line + '\n';
    if (splitStatements(pending).complete) {
      await shell.runSql(pending);
      pending = '';
    }
  }
  // The shell runs what is left at the end of its input, semicolon or not.
  if (shell.shouldGoOn() && !blank(pending)) await shell.runSql(pending);
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(errorLine(error.message) + '\n');
    return 1;
  }
  let instance;
  try {
    instance = await DuckDBInstance.create(
      options.file ?? ':memory:',
      options.readonly ? { access_mode: 'READ_ONLY' } : {},
    );
  } catch (error) {
    process.stderr.write(errorLine(error.message) + '\n');
    return 1;
  }
  const connection = await instance.connect();
  const shell = new Shell(connection, (text) => process.stdout.write(text));
  await shell.offerGetenv();
  if (options.safe) await shell.enterSafeMode();
  // Like the shell, the user's start-up file runs first, and says so on standard error.
  const startUp = process.env.HOME ? path.join(process.env.HOME, '.duckdbrc') : null;
  if (startUp && fs.existsSync(startUp)) {
    process.stderr.write(`-- Loading resources from ${startUp}\n`);
    await runScript(shell, fs.readFileSync(startUp, 'utf8'));
  }
  await runScript(shell, await readStandardInput());
  connection.closeSync();
  instance.closeSync();
  return shell.exitCode ?? (shell.failed ? 1 : 0);
}

process.exitCode = await main();
