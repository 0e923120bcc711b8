// The duckdb stand-in, run through its command wrapper as the Engine runs it, against a database file made
// here with the engine itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { DuckDBInstance } from '@duckdb/node-api';

const here = path.dirname(fileURLToPath(import.meta.url));
const command = path.join(here, 'bin', 'duckdb');
const US = '\x1f';

let folder;
let database;

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'duckdb-stand-in-'));
  // A quote in the path, as the Engine doubles it in its ATTACH line.
  database = path.join(folder, "o'brien.duckdb");
  const instance = await DuckDBInstance.create(database);
  const connection = await instance.connect();
  await connection.run(`
    CREATE TABLE items(id INTEGER, label VARCHAR, price DECIMAL(10,2), paid BOOLEAN, due DATE, raw BLOB,
                       ratio FLOAT, tags INTEGER[], extra STRUCT(k VARCHAR));
    INSERT INTO items VALUES
      (1, '한글 ü 日本', 3.50, true, DATE '2024-01-02', '\\x00\\x01ab'::BLOB, 0.1, [1, 2], {'k': 'v'}),
      (2, 'a${US}b', 10, false, NULL, NULL, NULL, [], NULL),
      (3, E'tab\\there', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (4, E'line\\nbreak', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (5, 'back\\slash', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (7, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  `);
  connection.closeSync();
  instance.closeSync();
});

after(() => fs.rmSync(folder, { recursive: true, force: true }));

// Asynchronous, so that the tests of a group run side by side.
// HOME is the test's folder, which has no start-up file unless a test writes one to `home`.
function duckdb(args, script, home = folder) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...process.env, HOME: home } });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(script);
  });
}

// The script the Engine sends: attach read-only, list mode, unit separator, headers, the wrapped query.
function engineScript(sql) {
  return [
    `ATTACH '${database.replaceAll("'", "''")}' AS db (READ_ONLY);`,
    '.mode list',
    `.separator "${US}"`,
    '.headers on',
    `SELECT * FROM (${sql}) AS lv_sub LIMIT 11;`,
    '',
  ].join('\n');
}

describe('the Engine script', { concurrency: true }, () => {
  test('prints each value as the engine casts it to text, raw, one row a line', async () => {
    const run = await duckdb(['-readonly', database], engineScript('SELECT * FROM db.items ORDER BY id'));
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    const row = (...fields) => fields.join(US) + '\n';
    assert.equal(
      run.stdout,
      row('id', 'label', 'price', 'paid', 'due', 'raw', 'ratio', 'tags', 'extra') +
        row('1', '한글 ü 日本', '3.50', 'true', '2024-01-02', '\\x00\\x01ab', '0.1', '[1, 2]', "{'k': v}") +
        row('2', `a${US}b`, '10.00', 'false', '', '', '', '[]', '') +
        row('3', 'tab\there', '', '', '', '', '', '', '') +
        row('4', 'line\nbreak', '', '', '', '', '', '', '') +
        row('5', 'back\\slash', '', '', '', '', '', '', '') +
        row('6', '', '', '', '', '', '', '', '') +
        row('7', '', '', '', '', '', '', '', ''),
    );
  });

  test('a result without rows still has its header line', async () => {
    const script = engineScript('SELECT id, label FROM db.items WHERE id < 0');
    const run = await duckdb(['-readonly', database], script);
    assert.deepEqual(run, { status: 0, stdout: `id${US}label\n`, stderr: '' });
  });

  const refusals = [
    ['a write through the read-only attachment', 'INSERT INTO db.items (id) VALUES (9);', ['-readonly']],
    ['a write to the database opened read-only', 'CREATE TABLE more(i INTEGER);', ['-readonly']],
    ['a write through the read-only attachment from an in-memory shell', 'DELETE FROM db.items;', null],
  ];
  // Side by side with the others, which read the same file: each checks the file after its refusal.
  for (const [name, sql, args] of refusals) {
    test(`refuses ${name}`, async () => {
      const last = /SELECT \* FROM .*\n$/;
      const script = engineScript('SELECT 1 AS x').replace(last, `${sql}\nSELECT 'after' AS x;\n`);
      const run = await duckdb(args ? [...args, database] : [], script);
      assert.equal(run.status, 1);
      assert.match(run.stderr, /^[A-Za-z ]+ Error: .*read-only/);
      // It stopped at the failure.
      assert.equal(run.stdout, '');
      const count = await duckdb(['-readonly', database], engineScript('SELECT count(*) AS n FROM db.items'));
      assert.deepEqual(count, { status: 0, stdout: 'n\n7\n', stderr: '' });
    });
  }
});

describe('safe mode', { concurrency: true }, () => {
  // A file beside the database that a statement must not reach.
  const secret = () => path.join(folder, 'user-master.key');
  before(() => fs.writeFileSync(secret(), 'secret-key-bytes'));

  const reads = [
    ['read_blob of another file', () => `SELECT content FROM read_blob('${secret()}')`, /Permission Error/],
    ['read_text of another file', () => `SELECT content FROM read_text('${secret()}')`, /Permission Error/],
    ['a CSV over the network', () => "SELECT * FROM read_csv('https://example.com/x.csv')", /Permission Error|disabled/],
    ['getenv', () => "SELECT getenv('HOME') AS h", /getenv/],
  ];
  const starts = [
    ['-safe', ['-safe'], ''],
    ['.safe_mode', [], '.safe_mode\n'],
  ];
  for (const [how, args, prefix] of starts) {
    for (const [name, sql, error] of reads) {
      test(`${how} refuses ${name}`, async () => {
        const run = await duckdb([...args, '-readonly', database], `${prefix}.mode list\n${sql()};\n`);
        assert.equal(run.status, 1);
        assert.equal(run.stdout, '');
        assert.match(run.stderr, error);
      });
    }
  }

  test('without it the shell reads other files and the environment, as the real one does', async () => {
    const run = await duckdb([], `.mode list\nSELECT content AS c FROM read_text('${secret()}');\nSELECT getenv('LUMI_X') AS e;\n`);
    assert.equal(run.stderr, '');
    assert.equal(run.stdout, 'c\nsecret-key-bytes\ne\n\n');
  });

  test("the Engine's script: the attached database is read, the locked settings stay", async () => {
    const script = [
      `ATTACH '${database.replaceAll("'", "''")}' AS db (READ_ONLY);`,
      '.safe_mode',
      'SET enable_external_access=false;',
      'SET autoinstall_known_extensions=false;',
      'SET autoload_known_extensions=false;',
      'SET lock_configuration=true;',
      '.mode list',
      'SELECT count(*) AS n FROM db.items;',
      'SET enable_external_access=true;',
      '',
    ].join('\n');
    const run = await duckdb(['-readonly', database], script);
    assert.equal(run.stdout, 'n\n7\n');
    assert.equal(run.status, 1);
    assert.match(run.stderr, /lock|locked/i);
  });

  test('an ATTACH of another file is refused in safe mode', async () => {
    const run = await duckdb(['-safe'], `ATTACH '${database.replaceAll("'", "''")}' AS db (READ_ONLY);\n.mode list\nSELECT 1 AS a;\n`);
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /Permission Error|disabled/);
  });
});

describe('errors', { concurrency: true }, () => {
  const cases = [
    ['a syntax error', 'SELECT 1 AS a;\nSELEC 2;\nSELECT 3 AS c;\n', 'a\n1\n', /^Parser Error: syntax error at or near "SELEC"/],
    ['a missing table', 'SELECT * FROM nowhere;\n', '', /^Catalog Error: Table with name nowhere does not exist/],
    ['a failure while running', "SELECT 'x'::INTEGER;\n", '', /^Conversion Error: /],
    ['an unknown dot command', '.tables\nSELECT 1 AS a;\n', '', /^Error: unknown command/],
    ['an output mode it does not imitate', '.mode box\nSELECT 1 AS a;\n', '', /^Error: the box output mode/],
    ['an output mode that does not exist', '.mode fancy\nSELECT 1 AS a;\n', '', /^Error: mode should be one of/],
    ['the default box output', 'SELECT 1 AS a;\n', '', /^Error: the duckbox output mode/],
  ];
  for (const [name, body, stdout, stderr] of cases) {
    test(`${name}: exit code 1 after the error line, nothing run after it`, async () => {
      const script = name === 'the default box output' ? body : `.mode list\n${body}`;
      const run = await duckdb([], script);
      assert.equal(run.status, 1);
      assert.equal(run.stdout, stdout);
      assert.match(run.stderr, stderr);
      assert.ok(run.stderr.endsWith('\n'));
    });
  }

  test('.bail off runs on after an error and still exits with 1', async () => {
    const run = await duckdb([], '.mode list\n.bail off\nSELEC 1;\nSELECT 2 AS b;\n');
    assert.equal(run.status, 1);
    assert.equal(run.stdout, 'b\n2\n');
  });

  const badStarts = [
    ['an unknown option', ['-nosuchoption'], /^Error: unknown option: -nosuchoption/],
    ['a missing file opened read-only', ['-readonly', '/nonexistent/x.duckdb'], /^IO Error: /],
    ['an in-memory database read-only', ['-readonly'], /read-only/],
  ];
  for (const [name, args, stderr] of badStarts) {
    test(`does not start with ${name}`, async () => {
      const run = await duckdb(args, '.mode list\nSELECT 1;\n');
      assert.equal(run.status, 1);
      assert.equal(run.stdout, '');
      assert.match(run.stderr, stderr);
    });
  }
});

describe('dot commands and statements', { concurrency: true }, () => {
  const cases = [
    ['headers off', '.mode list\n.headers off\nSELECT 1 AS a, 2 AS b;', '1|2\n'],
    ['a null text', ".mode list\n.nullvalue NULL\nSELECT NULL AS a, 'x' AS b;", 'a|b\nNULL|x\n'],
    ['a row separator', ".mode list\n.separator ',' ';'\nSELECT 1 AS a UNION ALL SELECT 2 ORDER BY a;", 'a;1;2;'],
    ['escapes in a double-quoted separator', '.mode list\n.separator "\\t"\nSELECT 1 AS a, 2 AS b;', 'a\tb\n1\t2\n'],
    ['a single-quoted separator kept as written', ".mode list\n.separator '\\t'\nSELECT 1 AS a, 2 AS b;", 'a\\tb\n1\\t2\n'],
    ['.mode list resets the separators', '.mode list\n.separator X\n.mode list\nSELECT 1 AS a, 2 AS b;', 'a|b\n1|2\n'],
    ['tabs mode', '.mode tabs\nSELECT 1 AS a, 2 AS b;', 'a\tb\n1\t2\n'],
    ['a statement over several lines', '.mode list\nSELECT\n  1 AS a,\n  2 AS b\n;', 'a|b\n1|2\n'],
    ['statements sharing a line', '.mode list\nSELECT 1 AS a; SELECT 2 AS b;', 'a\n1\nb\n2\n'],
    ['semicolons and dots inside quotes and comments', ".mode list\nSELECT ';' AS \"x;\" -- a; comment\n, '\n.mode csv' AS y;", "x;|y\n;|\n.mode csv\n"],
    ['a comment line before a dot command', '-- set up\n.mode list\nSELECT 1 AS a;', 'a\n1\n'],
    ['a last statement without a semicolon', '.mode list\nSELECT 1 AS a', 'a\n1\n'],
    ['statements that return no rows print nothing', '.mode list\nCREATE TABLE t(i INTEGER);\nINSERT INTO t VALUES (1);\nSELECT i FROM t;', 'i\n1\n'],
    ['.print', '.print hello world', 'hello world\n'],
    ['.quit ends the script', '.mode list\nSELECT 1 AS a;\n.quit\nSELECT 2 AS b;', 'a\n1\n'],
  ];
  for (const [name, script, stdout] of cases) {
    test(name, async () => {
      assert.deepEqual(await duckdb([], script), { status: 0, stdout, stderr: '' });
    });
  }

  test('EXPLAIN prints a title box and the plan, whatever the mode', async () => {
    const run = await duckdb([], `.mode list\n.separator "${US}"\n.headers on\nEXPLAIN SELECT 1;\n`);
    assert.equal(run.status, 0, run.stderr);
    assert.ok(run.stdout.startsWith('\n┌─'), run.stdout);
    assert.match(run.stdout, /\n││ {7}Physical Plan {7}││\n/);
    assert.match(run.stdout, /PROJECTION/);
    assert.doesNotMatch(run.stdout, /explain_key|\x1f/);
  });

  test('csv mode quotes as the shell does and ends rows with CR LF', async () => {
    const sql =
      `SELECT 'plain' AS "a", 'with,comma' AS "b c", 'say "hi"' AS c, 'it''s' AS d, '한' AS e, '' AS f, ` +
      `NULL AS g, E'two\\nlines' AS h, 42 AS i`;
    const run = await duckdb([], `.mode csv\n${sql};\n`);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(
      run.stdout,
      'a,"b c",c,d,e,f,g,h,i\r\n' + 'plain,"with,comma","say ""hi""","it\'s","한","",,"two\nlines",42\r\n',
    );
  });

  test('~/.duckdbrc runs first and says so on standard error', async () => {
    const home = fs.mkdtempSync(path.join(folder, 'home-'));
    fs.writeFileSync(path.join(home, '.duckdbrc'), '.mode box\n.nullvalue NULL\n.headers off\n');
    const run = await duckdb([], engineScript("SELECT NULL AS a, 'x' AS b").replace(/^ATTACH.*\n/, ''), home);
    assert.deepEqual(run, {
      status: 0,
      stdout: `a${US}b\nNULL${US}x\n`,
      stderr: `-- Loading resources from ${path.join(home, '.duckdbrc')}\n`,
    });
  });

  test('a database file without -readonly keeps what was written', async () => {
    const file = path.join(folder, 'writable.duckdb');
    const made = await duckdb([file], "CREATE TABLE t(s VARCHAR);\nINSERT INTO t VALUES ('kept');\n");
    assert.equal(made.status, 0);
    assert.deepEqual(await duckdb(['-readonly', file], '.mode list\nSELECT s FROM t;\n'), {
      status: 0,
      stdout: 's\nkept\n',
      stderr: '',
    });
  });
});
