// The TDS responder checked against a second real client, tedious: TLS inside PRELOGIN, login, every column
// type it offers, errors, cancels, the fixture's stalls and the records it keeps.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { Connection, Request } = require('tedious');

const SCRIPT = fileURLToPath(new URL('./tds_responder.mjs', import.meta.url));
const USER = 'lumi';
// Characters that need care in connection strings and in the password's obfuscation alike.
const PASSWORD = 'pä;ss}w0rd=';

let dir;
let cert;
let key;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tds-responder-test-'));
  cert = path.join(dir, 'cert.pem');
  key = path.join(dir, 'key.pem');
  const args = ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  args.push('-subj', '/CN=localhost', '-days', '2', '-keyout', key, '-out', cert);
  execFileSync('openssl', args, { stdio: 'ignore' });
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

let started = 0;
// Starts the responder as the C++ fixture does: a child process told to stop by the end of its input.
async function startResponder(fixture) {
  const n = ++started;
  const fixtureFile = path.join(dir, `fixture-${n}.json`);
  const recordFile = path.join(dir, `record-${n}.jsonl`);
  fs.writeFileSync(fixtureFile, typeof fixture === 'string' ? fixture : JSON.stringify(fixture));
  const args = [SCRIPT, '--cert', cert, '--key', key, '--fixture', fixtureFile, '--record', recordFile];
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const firstLine = await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.on('exit', () => resolve(null));
  });
  return {
    port: firstLine ? JSON.parse(firstLine).port : null,
    firstLine,
    stderr: () => stderr,
    exited,
    records: (event) => {
      const lines = fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean) : [];
      return lines.map((line) => JSON.parse(line)).filter((r) => !event || r.event === event);
    },
    stop: () => {
      child.stdin.end();
      return exited;
    },
  };
}

function connect(port, options = {}) {
  const { user = USER, password = PASSWORD, ...rest } = options;
  return new Promise((resolve, reject) => {
    const connection = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password } },
      options: {
        port,
        encrypt: true,
        trustServerCertificate: true,
        useUTC: true,
        appName: 'lumivern-test',
        connectTimeout: 10000,
        ...rest,
      },
    });
    const messages = [];
    connection.on('infoMessage', (m) => messages.push(m));
    connection.on('errorMessage', (m) => messages.push(m));
    connection.connect((err) => {
      if (err) {
        err.messages = messages;
        reject(err);
      } else {
        connection.messages = messages;
        resolve(connection);
      }
    });
  });
}

// Runs one batch; `onRow` may cancel. Resolves {columns, rows, rowCount} or rejects with tedious' error.
function query(connection, sql, onRow = () => {}) {
  return new Promise((resolve, reject) => {
    const rows = [];
    let columns = [];
    const request = new Request(sql, (err, rowCount) => (err ? reject(err) : resolve({ columns, rows, rowCount })));
    request.on('columnMetadata', (meta) => (columns = meta.map((c) => c.colName)));
    request.on('row', (cells) => {
      rows.push(cells.map((c) => c.value));
      onRow(request, rows.length);
    });
    connection.execSqlBatch(request);
  });
}

const close = (connection) =>
  new Promise((resolve) => {
    connection.on('end', resolve);
    connection.close();
  });

// [type, value in the fixture, what tedious reads back].
const iso = (text) => new Date(text).toISOString();
const MIXED_TEXT = 'Hangul 한글, tab\there,\r\nlines, \u001f unit sep, emoji 🦊';
const DENIED = "The SELECT permission was denied on the object 'vault'.";
const TYPES = [
  ['tinyint', 255, 255],
  ['smallint', -32768, -32768],
  ['int', -2147483648, -2147483648],
  ['bigint', '-9223372036854775808', '-9223372036854775808'],
  ['bigint', 9007199254740991, '9007199254740991'],
  ['bit', true, true],
  ['bit', 0, false],
  ['real', 1.5, 1.5],
  ['float', -2.718281828459045, -2.718281828459045],
  ['money', '-922337203685477.5808', -922337203685477.5808],
  ['smallmoney', '12.3456', 12.3456],
  ['decimal(18,4)', '-12345.6789', -12345.6789],
  ['decimal(38,0)', '12345678901234567890123456789012345678', 12345678901234567890123456789012345678],
  ['numeric(5,2)', 0.5, 0.5],
  ['decimal(9,3)', '-0.001', -0.001],
  ['nvarchar(100)', MIXED_TEXT, MIXED_TEXT],
  ['nvarchar(max)', 'ü'.repeat(9000), 'ü'.repeat(9000)],
  ['nvarchar(10)', '', ''],
  ['nchar(5)', 'ab', 'ab   '],
  ['varchar(20)', 'café €', 'café €'],
  ['varchar(max)', 'x'.repeat(10000), 'x'.repeat(10000)],
  ['char(4)', 'a', 'a   '],
  ['varbinary(16)', '0x00ff10', Buffer.from([0x00, 0xff, 0x10])],
  ['varbinary(max)', `0x${'ab'.repeat(5000)}`, Buffer.alloc(5000, 0xab)],
  ['binary(4)', '0x0102', Buffer.from([1, 2, 0, 0])],
  ['date', '2024-02-29', iso('2024-02-29T00:00:00Z')],
  ['date', '0001-01-01', iso('0001-01-01T00:00:00Z')],
  ['time(7)', '23:59:59.123', iso('1970-01-01T23:59:59.123Z')],
  ['datetime', '2024-03-05 13:04:05.123', iso('2024-03-05T13:04:05.123Z')],
  ['datetime', '1899-12-31 00:00:00', iso('1899-12-31T00:00:00Z')],
  ['smalldatetime', '2024-03-05 13:04', iso('2024-03-05T13:04:00Z')],
  ['datetime2(7)', '2024-03-05T13:04:05.1234567', iso('2024-03-05T13:04:05.123Z')],
  ['datetime2(0)', '9999-12-31 23:59:59', iso('9999-12-31T23:59:59Z')],
  ['datetimeoffset(3)', '2024-03-05 09:00:00.5 +09:00', iso('2024-03-05T00:00:00.500Z')],
  ['uniqueidentifier', '6f9619ff-8b86-d011-b42d-00c04fc964ff', '6F9619FF-8B86-D011-B42D-00C04FC964FF'],
];

const readable = (v) => (v instanceof Date ? v.toISOString() : v);

describe('with tedious', () => {
  let server;
  const fixture = {
    user: USER,
    password: PASSWORD,
    database: 'sales',
    entries: [
      { match: 'SELECT 1 AS ok', columns: [{ name: 'ok', type: 'int' }], rows: [[1]] },
      {
        match: 'SELECT * FROM every_type',
        columns: TYPES.map(([type], i) => ({ name: `c${i}`, type })),
        rows: [TYPES.map(([, value]) => value), TYPES.map(() => null)],
      },
      {
        match: '/^select top \\d+ \\* from \\(select n from numbers\\) as lv_sub$/i',
        columns: [
          { name: 'n', type: 'int' },
          { name: 'label', type: 'nvarchar(20)' },
        ],
        rows: [['{row}', 'row {row}']],
        repeat: 200000,
      },
      { match: 'SELECT n FROM numbers', columns: [{ name: 'n', type: 'bigint' }], rows: [['{row}']], repeat: 1000000 },
      {
        match: 'SELECT secret FROM vault',
        error: { number: 229, state: 5, class: 14, message: DENIED, server: 'SQL01', proc: 'p_vault', line: 7 },
      },
      { match: 'WAITFOR DELAY', hang: true },
      { match: 'SELECT nothing', columns: [{ name: 'x', type: 'int' }], rows: [] },
    ],
  };
  before(async () => {
    server = await startResponder(fixture);
    assert.ok(server.port, server.stderr());
  });
  after(() => server.stop());

  test('logs in over TLS 1.2 and records the login as the client sent it', async () => {
    const connection = await connect(server.port, { database: 'sales', appName: 'lumivern-launcher' });
    assert.deepEqual(
      connection.messages.map((m) => [m.number, m.message]),
      [
        [5701, "Changed database context to 'sales'."],
        [5703, 'Changed language setting to us_english.'],
      ],
    );
    assert.deepEqual((await query(connection, 'SELECT 1 AS ok')).rows, [[1]]);
    await close(connection);
    const prelogin = server.records('prelogin').at(-1);
    assert.equal(prelogin.encryption, 'ON');
    const login = server.records('login').at(-1);
    assert.equal(login.connection, prelogin.connection);
    assert.deepEqual(
      [login.ok, login.user, login.app, login.database, login.tdsVersion, login.tls, login.library],
      [true, USER, 'lumivern-launcher', 'sales', '7.4', 'TLSv1.2', 'Tedious'],
    );
    assert.equal('password' in login, false);
    const batches = server.records('batch').filter((r) => r.connection === login.connection);
    // tedious' own SET batch first, answered without a fixture entry.
    assert.equal(batches.length, 2);
    assert.match(batches[0].sql, /^set /);
    assert.equal(batches[0].entry, null);
    assert.deepEqual([batches[1].sql, batches[1].entry], ['SELECT 1 AS ok', 0]);
  });

  test('every column type reads back as written, and as NULL', async () => {
    const connection = await connect(server.port);
    const result = await query(connection, 'SELECT * FROM every_type');
    await close(connection);
    assert.deepEqual(result.columns, TYPES.map((_, i) => `c${i}`));
    assert.equal(result.rowCount, 2);
    TYPES.forEach(([type, value, expected], i) => {
      assert.deepEqual(readable(result.rows[0][i]), expected, `${type} ${JSON.stringify(value).slice(0, 60)}`);
      assert.equal(result.rows[1][i], null, `${type} NULL`);
    });
  });

  test('small packets carry the same rows', async () => {
    const connection = await connect(server.port, { packetSize: 512 });
    const result = await query(connection, 'SELECT * FROM every_type');
    await close(connection);
    assert.equal(server.records('login').at(-1).packetSize, 512);
    TYPES.forEach(([type, , expected], i) => assert.deepEqual(readable(result.rows[0][i]), expected, type));
  });

  test('SELECT TOP n sends n rows of a repeated entry, numbered', async () => {
    const connection = await connect(server.port);
    const result = await query(connection, 'SELECT TOP 5001 * FROM (SELECT n FROM numbers) AS lv_sub');
    await close(connection);
    assert.equal(result.rowCount, 5001);
    assert.deepEqual(result.rows[0], [1, 'row 1']);
    assert.deepEqual(result.rows.at(-1), [5001, 'row 5001']);
  });

  test('an entry without rows answers an empty result', async () => {
    const connection = await connect(server.port);
    const result = await query(connection, '  SELECT nothing\n');
    await close(connection);
    assert.deepEqual([result.columns, result.rows, result.rowCount], [['x'], [], 0]);
  });

  const ERRORS = [
    [
      'an error entry',
      'SELECT secret FROM vault',
      { number: 229, state: 5, class: 14, message: DENIED, serverName: 'SQL01', procName: 'p_vault', lineNumber: 7 },
    ],
    [
      'an unmatched batch',
      'SELECT a FROM dbo.nowhere WHERE 1 = 1',
      {
        number: 208,
        state: 1,
        class: 16,
        message: "Invalid object name 'dbo.nowhere'.",
        serverName: 'TDSDOUBLE',
        procName: '',
        lineNumber: 1,
      },
    ],
  ];
  for (const [label, sql, expected] of ERRORS) {
    test(`${label} surfaces as a server error and the connection stays usable`, async () => {
      const connection = await connect(server.port);
      const err = await query(connection, sql).then(
        () => assert.fail('no error'),
        (e) => e,
      );
      const { number, state, class: cls, message, serverName, procName, lineNumber } = err;
      assert.deepEqual({ number, state, class: cls, message, serverName, procName, lineNumber }, expected);
      assert.deepEqual((await query(connection, 'SELECT 1 AS ok')).rows, [[1]]);
      await close(connection);
    });
  }

  const CANCELS = [
    ['a batch that is never answered', 'WAITFOR DELAY', (request) => setTimeout(() => request.cancel(), 50), 0],
    ['rows still streaming', 'SELECT n FROM numbers', null, 1],
  ];
  for (const [label, sql, whenSent, atRow] of CANCELS) {
    test(`a cancel of ${label} is acknowledged and the connection stays usable`, async () => {
      const connection = await connect(server.port);
      const pending = new Promise((resolve) => {
        const request = new Request(sql, (err) => resolve(err));
        request.on('row', () => {
          if (atRow && !request.canceled) request.cancel();
        });
        connection.execSqlBatch(request);
        whenSent?.(request);
      });
      const err = await pending;
      assert.equal(err?.code, 'ECANCEL');
      assert.deepEqual((await query(connection, 'SELECT 1 AS ok')).rows, [[1]]);
      await close(connection);
      const login = server.records('login').at(-1);
      const events = server
        .records()
        .filter((r) => r.connection === login.connection)
        .filter((r) => r.event === 'attention' || (r.event === 'batch' && !/^set /.test(r.sql)));
      assert.deepEqual(
        events.map((r) => (r.event === 'batch' ? r.sql : r.event)),
        [sql, 'attention', 'SELECT 1 AS ok'],
      );
    });
  }
});

describe('transactions', () => {
  let server;
  before(async () => {
    server = await startResponder({
      user: USER,
      password: PASSWORD,
      entries: [{ match: 'SELECT 1 AS ok', columns: [{ name: 'ok', type: 'int' }], rows: [[1]] }],
    });
    assert.ok(server.port, server.stderr());
  });
  after(() => server.stop());

  const call = (connection, method, ...args) =>
    new Promise((resolve, reject) => connection[method]((err) => (err ? reject(err) : resolve()), ...args));
  // The records of the last connection, without tedious' own opening SET batch.
  const recordsOfLast = () => {
    const login = server.records('login').at(-1);
    return server
      .records()
      .filter((r) => r.connection === login.connection && ['batch', 'transaction', 'closed'].includes(r.event))
      .filter((r) => !(r.event === 'batch' && /^set /.test(r.sql)))
      .filter((r) => !(r.event === 'transaction' && r.request === 'implicit' && !r.on && r.via === 'sql'));
  };
  const summary = (r) =>
    r.event === 'batch'
      ? `batch ${r.sql} autocommit=${r.autocommit} in=${r.transaction !== null}`
      : r.event === 'closed'
        ? `closed open=${r.openTransaction}`
        : `${r.request}${r.on === undefined ? '' : `=${r.on}`} via ${r.via} open=${r.open} ok=${r.ok}`;

  // [label, what the client does, what the responder records].
  const CASES = [
    [
      'begin, read and roll back through transaction-manager requests',
      async (c) => {
        await call(c, 'beginTransaction', 'reads');
        await query(c, 'SELECT 1 AS ok');
        await call(c, 'rollbackTransaction', 'reads');
        await query(c, 'SELECT 1 AS ok');
      },
      [
        'begin via tm open=true ok=true',
        'batch SELECT 1 AS ok autocommit=false in=true',
        'rollback via tm open=false ok=true',
        'batch SELECT 1 AS ok autocommit=true in=false',
        'closed open=false',
      ],
    ],
    [
      'a commit',
      async (c) => {
        await call(c, 'beginTransaction');
        await call(c, 'commitTransaction');
      },
      ['begin via tm open=true ok=true', 'commit via tm open=false ok=true', 'closed open=false'],
    ],
    [
      'a session that ends with its transaction open',
      (c) => call(c, 'beginTransaction'),
      ['begin via tm open=true ok=true', 'closed open=true'],
    ],
    [
      'IMPLICIT_TRANSACTIONS ON, a read that opens a transaction, a guarded rollback',
      async (c) => {
        await query(c, 'SET IMPLICIT_TRANSACTIONS ON');
        await query(c, 'SELECT 1 AS ok');
        await query(c, 'IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION');
        await query(c, 'IF @@TRANCOUNT > 0 ROLLBACK');
      },
      [
        'batch SET IMPLICIT_TRANSACTIONS ON autocommit=true in=false',
        'implicit=true via sql open=false ok=true',
        'batch SELECT 1 AS ok autocommit=false in=false',
        'begin via implicit open=true ok=true',
        'batch IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION autocommit=false in=true',
        'rollback via sql open=false ok=true',
        'batch IF @@TRANCOUNT > 0 ROLLBACK autocommit=false in=false',
        'rollback via sql open=false ok=true',
        'closed open=false',
      ],
    ],
    [
      'nested BEGIN TRAN and COMMIT as SQL',
      async (c) => {
        await query(c, 'BEGIN TRANSACTION');
        await query(c, 'BEGIN TRAN;');
        await query(c, 'COMMIT');
        await query(c, 'COMMIT WORK');
      },
      [
        'batch BEGIN TRANSACTION autocommit=true in=false',
        'begin via sql open=true ok=true',
        'batch BEGIN TRAN; autocommit=false in=true',
        'begin via sql open=true ok=true',
        'batch COMMIT autocommit=false in=true',
        'commit via sql open=true ok=true',
        'batch COMMIT WORK autocommit=false in=true',
        'commit via sql open=false ok=true',
        'closed open=false',
      ],
    ],
  ];
  for (const [label, act, expected] of CASES) {
    test(`records ${label}`, async () => {
      const connection = await connect(server.port);
      await act(connection);
      await close(connection);
      // The close is recorded once the socket has closed on the responder's side too.
      for (let i = 0; i < 50 && !recordsOfLast().some((r) => r.event === 'closed'); i++) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.deepEqual(recordsOfLast().map(summary), expected);
    });
  }

  test('the descriptor of the open transaction travels with each request in it', async () => {
    const connection = await connect(server.port);
    await call(connection, 'beginTransaction');
    await query(connection, 'SELECT 1 AS ok');
    await call(connection, 'rollbackTransaction');
    await close(connection);
    const [begin, batch, rollback] = recordsOfLast();
    assert.equal(begin.descriptor, null);
    assert.match(batch.transaction, /^[0-9a-f]{16}$/);
    assert.equal(rollback.descriptor, batch.transaction);
  });

  const REFUSED = [
    ['rollbackTransaction', 3903, 'The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.'],
    ['commitTransaction', 3902, 'The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.'],
  ];
  for (const [method, number, message] of REFUSED) {
    test(`${method} with no transaction open is refused as by a server`, async () => {
      const connection = await connect(server.port);
      const err = await call(connection, method).then(
        () => assert.fail('accepted'),
        (e) => e,
      );
      assert.deepEqual([err.number, err.message], [number, message]);
      assert.deepEqual((await query(connection, 'SELECT 1 AS ok')).rows, [[1]]);
      await close(connection);
      assert.equal(server.records('transaction').at(-1).ok, false);
    });
  }
});

describe('logins refused', () => {
  const CASES = [
    ['a wrong password', { password: 'nope' }, [[18456, "Login failed for user 'lumi'."]]],
    ['an unknown user', { user: 'mallory', password: PASSWORD }, [[18456, "Login failed for user 'mallory'."]]],
    [
      'a database not on the list',
      { database: 'hr' },
      [
        [4060, 'Cannot open database "hr" requested by the login. The login failed.'],
        [18456, "Login failed for user 'lumi'."],
      ],
    ],
  ];
  let server;
  before(async () => {
    server = await startResponder({ user: USER, password: PASSWORD, databases: ['master', 'sales'] });
  });
  after(() => server.stop());

  for (const [label, options, expected] of CASES) {
    test(`${label} fails the login with the server's errors`, async () => {
      const err = await connect(server.port, options).then(
        () => assert.fail('logged in'),
        (e) => e,
      );
      assert.equal(err.code, 'ELOGIN');
      assert.deepEqual(
        err.messages.map((m) => [m.number, m.message]),
        expected,
      );
      assert.equal(server.records('login').at(-1).ok, false);
    });
  }

  test('a listed database and the right password get in', async () => {
    const connection = await connect(server.port, { database: 'master' });
    await close(connection);
    assert.equal(server.records('login').at(-1).ok, true);
  });
});

describe('stalls', () => {
  // [hang, the last event recorded for the connection].
  const CASES = [
    ['connect', null],
    ['prelogin', 'prelogin'],
    ['tls', 'prelogin'],
    ['login', 'login'],
  ];
  for (const [hang, lastEvent] of CASES) {
    test(`"hang": "${hang}" leaves the client to its own time limit`, async () => {
      const server = await startResponder({ user: USER, password: PASSWORD, hang });
      try {
        const err = await connect(server.port, { connectTimeout: 1000 }).then(
          () => assert.fail('connected'),
          (e) => e,
        );
        assert.equal(err.code, 'ETIMEOUT');
        const events = server.records().map((r) => r.event).filter((e) => e !== 'closed');
        assert.equal(events.at(-1) ?? null, lastEvent);
      } finally {
        await server.stop();
      }
    });
  }

  test('"hangAfterPrelogin" is the same as "hang": "tls"', async () => {
    const server = await startResponder({ hangAfterPrelogin: true });
    try {
      const err = await connect(server.port, { connectTimeout: 1000 }).then(
        () => assert.fail('connected'),
        (e) => e,
      );
      assert.equal(err.code, 'ETIMEOUT');
      assert.deepEqual(server.records().map((r) => r.event).filter((e) => e !== 'closed'), ['prelogin']);
    } finally {
      await server.stop();
    }
  });
});

describe('the program', () => {
  test('prints its port, then ends with code 0 when its input closes', async () => {
    const server = await startResponder({});
    assert.match(server.firstLine, /^\{"port":\d+\}$/);
    assert.equal(await server.stop(), 0);
  });

  // A fixture of one entry with one column of `type` holding `value`.
  const cell = (type, value) => ({ entries: [{ match: 'x', columns: [{ name: 'a', type }], rows: [[value]] }] });
  const BAD_FIXTURES = [
    ['not JSON', '{', /not JSON/],
    ['an unknown type', cell('geography', null), /unknown column type: geography/],
    [
      'a row of the wrong width',
      { entries: [{ match: 'x', columns: [{ name: 'a', type: 'int' }], rows: [[1, 2]] }] },
      /row 0 must have 1 cells/,
    ],
    ['an int out of range', cell('int', 2147483648), /does not fit 32 bits/],
    ['too many decimals', cell('decimal(5,1)', '1.25'), /more than 1 decimals/],
    ['a string too long', cell('nvarchar(2)', 'abc'), /longer than nvarchar\(2\)/],
    ['a varchar outside code page 1252', cell('varchar(9)', '한'), /outside code page 1252/],
    ['a bad date', cell('datetime2', '05/03/2024'), /not a date\/time/],
    ['bad hexadecimal', cell('varbinary(4)', '0xabc'), /not hexadecimal/],
    ['an unknown hang', { hang: 'forever' }, /"hang" must be one of/],
    ['an error without a number', { entries: [{ match: 'x', error: { message: 'm' } }] }, /needs "number"/],
  ];
  for (const [label, fixture, message] of BAD_FIXTURES) {
    test(`refuses to start on ${label}`, async () => {
      const server = await startResponder(fixture);
      assert.equal(server.port, null);
      assert.equal(await server.exited, 2);
      assert.match(server.stderr(), message);
    });
  }
});
