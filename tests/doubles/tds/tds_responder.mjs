#!/usr/bin/env node
// A stand-in for SQL Server in tests: a TDS 7.4 server on 127.0.0.1 that negotiates TLS 1.2 inside PRELOGIN
// packets, checks one login, and answers SQL batches from a fixture file. Prints {"port":N} on stdout once it
// listens and ends when its standard input closes.
//
//   node tds_responder.mjs --cert CERT.pem --key KEY.pem --fixture FIXTURE.json [--port 0] [--record FILE]
//
// --record appends one JSON line per event, written before the client is answered:
//   {"event":"prelogin","connection":1,"encryption":"ON","version":"…","instance":"…","mars":0}
//   {"event":"login","connection":1,"ok":true,"user":"…","app":"…","server":"…","database":"…","host":"…",
//    "library":"…","language":"…","tdsVersion":"7.4","packetSize":4096,"readOnlyIntent":false,"tls":"TLSv1.2"}
//   {"event":"batch","connection":1,"sql":"…","entry":0}    (entry: the fixture entry's index, null: none)
//       batches also carry "transaction": the descriptor their ALL_HEADERS name (16 hex digits; null when
//       they have none or it is all zeros) and "autocommit": whether the session was in autocommit mode when
//       the batch arrived (no transaction open and IMPLICIT_TRANSACTIONS off)
//   {"event":"transaction","connection":1,"request":"begin"|"commit"|"rollback"|"save"|"implicit",
//    "via":"tm"|"sql"|"implicit","chained":false,"on":true,"descriptor":"…","open":true,"autocommit":false,"ok":true}
//       a transaction request, from a transaction-manager request (TDS packet type 14: TM_BEGIN_XACT,
//       TM_COMMIT_XACT, TM_ROLLBACK_XACT, TM_SAVE_XACT) or from a SQL batch made only of transaction
//       statements (SET IMPLICIT_TRANSACTIONS ON|OFF, BEGIN TRAN, COMMIT, ROLLBACK, IF @@TRANCOUNT > 0
//       ROLLBACK|COMMIT) that no entry matches, or ("implicit") one a statement opened under
//       IMPLICIT_TRANSACTIONS ON. "chained": a commit or rollback that begins the next
//       transaction at once; "on": for "implicit"; "descriptor": what the request's ALL_HEADERS named;
//       "open" and "autocommit": the session's state after it; "ok": false when refused (a commit or
//       rollback with no transaction open, error 3902 / 3903)
//   {"event":"rpc","connection":1}  {"event":"attention","connection":1}
//   {"event":"closed","connection":1,"openTransaction":false}   (an open transaction is rolled back, as a
//       server does when a session ends)
// The password is never recorded.
//
// Fixture (JSON):
// {
//   "user": "lumi", "password": "pw",   // the one login accepted; without "user" any login is
//   "database": "master",               // the database a login that names none is put in
//   "databases": ["master", "sales"],   // optional: a login naming another database is refused (4060)
//   "server": "TDSDOUBLE",              // the server name in messages
//   "hang": "connect" | "prelogin" | "tls" | "login",
//       // optional: every connection stops there for good: "connect" reads nothing, "prelogin" leaves the
//       // PRELOGIN unanswered, "tls" answers it but never the TLS handshake ("hangAfterPrelogin": true
//       // means the same), "login" leaves LOGIN7 unanswered
//   "entries": [
//     { "match": "SELECT 1 AS ok",       // the batch text, compared after trimming white space, or
//                                        // "/regex/flags" tried against the untrimmed text
//       "columns": [{ "name": "ok", "type": "int" }],
//       "rows": [[1]],
//       "repeat": 1 },                   // the rows are sent this many times over; in every string cell
//                                        // "{row}" becomes the row's number counted from 1
//     { "match": "…", "error": { "number": 229, "message": "…", "state": 1, "class": 14,
//                                 "server": "…", "proc": "", "line": 1 } },
//     { "match": "…", "hang": true,      // the batch is never answered …
//       "ackAttention": true }           // … but a cancel is, unless this is false
//   ]
// }
// Column types, as in T-SQL: tinyint smallint int bigint bit real float money smallmoney decimal(p,s)
// numeric(p,s) nvarchar(n|max) nchar(n) varchar(n|max) char(n) varbinary(n|max) binary(n) date time(s)
// datetime smalldatetime datetime2(s) datetimeoffset(s) uniqueidentifier. Cell values: null, numbers (or
// strings of digits, for bigint and decimals beyond a double), booleans for bit, text, "0x…" hexadecimal for
// binary types, "YYYY-MM-DD[ HH:MM[:SS[.fffffff]]][±HH:MM]" for dates and times, GUID text.
// A batch that starts with SELECT TOP n gets at most n rows, as from a server. With IMPLICIT_TRANSACTIONS ON, a
// batch that an entry answers opens a transaction when none is open, as on a server. A batch of SET statements that
// no entry matches is answered with DONE; any other unmatched batch gets error 208, and its text goes to
// standard error.
import fs from 'node:fs';
import net from 'node:net';
import { Duplex } from 'node:stream';
import tls from 'node:tls';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

// Packet types and status bits.
const SQL_BATCH = 0x01;
const RPC = 0x03;
const REPLY = 0x04;
const ATTENTION = 0x06;
const LOGIN7 = 0x10;
const TRANSACTION_MANAGER = 0x0e;
const PRELOGIN = 0x12;
const EOM = 0x01;
const IGNORE = 0x02;
const HEADER = 8;
// Transaction-manager request types.
const TM_BEGIN_XACT = 5;
const TM_COMMIT_XACT = 7;
const TM_ROLLBACK_XACT = 8;
const TM_SAVE_XACT = 9;
// The size every packet has before the login agrees on another.
const START_PACKET_SIZE = 4096;

const ENCRYPTION_NAMES = ['OFF', 'ON', 'NOT_SUP', 'REQ'];
const ENCRYPT_REQ = 3;
const ENCRYPT_NOT_SUP = 2;

const TDS_7_2 = 0x72090002;
const TDS_7_4 = 0x74000004;
const TDS_VERSION_NAMES = new Map([
  [0x70000000, '7.0'],
  [0x71000001, '7.1'],
  [TDS_7_2, '7.2'],
  [0x730a0003, '7.3A'],
  [0x730b0003, '7.3B'],
  [TDS_7_4, '7.4'],
]);
// SQL Server 2022's number, 16.0.4000.
const SERVER_VERSION = [16, 0, 0x0f, 0xa0];

// Tokens.
const COLMETADATA = 0x81;
const ERROR = 0xaa;
const INFO = 0xab;
const LOGINACK = 0xad;
const ROW = 0xd1;
const ENVCHANGE = 0xe3;
const DONE = 0xfd;
const DONE_FINAL = 0x00;
const DONE_ERROR = 0x02;
const DONE_COUNT = 0x10;
const DONE_ATTN = 0x20;
const CMD_SELECT = 0xc1;

// Latin1_General_CI_AS with sort id 52 (SQL_Latin1_General_CP1_CI_AS): code page 1252 for varchar.
const COLLATION = Buffer.from([0x09, 0x04, 0xd0, 0x00, 0x34]);

class FixtureError extends Error {}
class ProtocolError extends Error {}

// ---- little writers --------------------------------------------------------------------------------------

const u8 = (v) => Buffer.from([v]);
const u16le = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v);
  return b;
};
const u32le = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
};
const u32be = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
};
const i32le = (v) => {
  const b = Buffer.alloc(4);
  b.writeInt32LE(v);
  return b;
};
const u64le = (v) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(v));
  return b;
};
const uintLe = (value, bytes) => {
  const b = Buffer.alloc(bytes);
  let v = BigInt(value);
  for (let i = 0; i < bytes; i++) {
    b[i] = Number(v & 0xffn);
    v >>= 8n;
  }
  return b;
};
const ucs2 = (text) => Buffer.from(text, 'utf16le');
const bVarchar = (text) => {
  if (text.length > 255) throw new FixtureError(`text longer than 255 characters: ${text.slice(0, 40)}…`);
  return Buffer.concat([u8(text.length), ucs2(text)]);
};
const usVarchar = (text) => Buffer.concat([u16le(text.length), ucs2(text)]);
const token = (type, body) => Buffer.concat([u8(type), u16le(body.length), body]);

// ---- column types ----------------------------------------------------------------------------------------

// windows-1252, the code page of the collation above, for varchar values: Latin-1 but for 0x80-0x9F (written
// out, as not every node decodes "windows-1252" as such).
const CP1252_HIGH = [
  0x20ac, 0x81, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8d, 0x017d,
  0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x9d,
  0x017e, 0x0178,
];
const CP1252 = new Map();
for (let byte = 0; byte < 256; byte++) {
  const code = byte >= 0x80 && byte < 0xa0 ? CP1252_HIGH[byte - 0x80] : byte;
  CP1252.set(String.fromCharCode(code), byte);
}
function encodeCp1252(text) {
  const out = Buffer.alloc(text.length);
  let i = 0;
  for (const ch of text) {
    const byte = CP1252.get(ch);
    if (byte === undefined) throw new FixtureError(`varchar value has a character outside code page 1252: ${ch}`);
    out[i++] = byte;
  }
  return out.subarray(0, i);
}

const DAY_MS = 86400000;
const dayNumber = (year, month, day) => {
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  return Math.round(d.getTime() / DAY_MS);
};
const DAY_0001 = dayNumber(1, 1, 1);
const DAY_1900 = dayNumber(1900, 1, 1);

const DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?\s*(Z|[+-]\d{2}:\d{2})?$/;
const TIME_ONLY = /^(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?$/;

// {days since 0001-01-01, 100 ns units since midnight, offset minutes}.
function parseDateTime(value, { needDate = true } = {}) {
  const text = String(value).trim();
  const time = needDate ? null : TIME_ONLY.exec(text);
  if (time) {
    const [, h, mi, s = '0', f = ''] = time;
    return { days: 0, units: timeUnits(h, mi, s, f), offset: 0 };
  }
  const m = DATE_TIME.exec(text);
  if (!m) throw new FixtureError(`not a date/time: ${text}`);
  const [, y, mo, d, h = '0', mi = '0', s = '0', f = '', zone] = m;
  const days = dayNumber(Number(y), Number(mo), Number(d)) - DAY_0001;
  let offset = 0;
  if (zone && zone !== 'Z') {
    offset = (zone[0] === '-' ? -1 : 1) * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4)));
  }
  return { days, units: timeUnits(h, mi, s, f), offset };
}
function timeUnits(h, mi, s, fraction) {
  return ((Number(h) * 60 + Number(mi)) * 60 + Number(s)) * 1e7 + Number(fraction.padEnd(7, '0'));
}
const timeBytes = (scale) => (scale <= 2 ? 3 : scale <= 4 ? 4 : 5);
const scaledTime = (units, scale) => Math.floor(units / 10 ** (7 - scale));

function parseHex(value) {
  const text = String(value);
  const hex = text.startsWith('0x') || text.startsWith('0X') ? text.slice(2) : text;
  if (!/^(?:[0-9a-fA-F]{2})*$/.test(hex)) throw new FixtureError(`not hexadecimal bytes: ${text}`);
  return Buffer.from(hex, 'hex');
}

function parseGuid(value) {
  const m = /^\{?([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})\}?$/i.exec(String(value));
  if (!m) throw new FixtureError(`not a GUID: ${value}`);
  const part = (hex) => Buffer.from(hex, 'hex');
  // The first three groups go little-endian, the rest as written.
  return Buffer.concat([part(m[1]).reverse(), part(m[2]).reverse(), part(m[3]).reverse(), part(m[4] + m[5])]);
}

// A decimal text or number as an integer scaled by 10^scale.
function scaledDecimal(value, scale, precision) {
  const text = typeof value === 'number' ? numberText(value) : String(value).trim();
  const m = /^([+-])?(\d*)(?:\.(\d*))?$/.exec(text);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) throw new FixtureError(`not a decimal: ${value}`);
  const fraction = m[3] ?? '';
  if (fraction.replace(/0+$/, '').length > scale) throw new FixtureError(`${value} has more than ${scale} decimals`);
  const digits = (m[2] + fraction.padEnd(scale, '0').slice(0, scale)).replace(/^0+(?=\d)/, '');
  if (digits.length > precision) throw new FixtureError(`${value} has more than ${precision} digits`);
  const magnitude = BigInt(digits || '0');
  return m[1] === '-' ? -magnitude : magnitude;
}
function numberText(n) {
  if (!Number.isFinite(n)) throw new FixtureError(`not a finite number: ${n}`);
  // Plain digits even for numbers JavaScript would print with an exponent.
  return Math.abs(n) < 1e21 ? n.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 }) : String(n);
}

function integerValue(value, bits) {
  let v;
  if (typeof value === 'boolean') v = value ? 1n : 0n;
  else if (typeof value === 'number' && Number.isInteger(value)) v = BigInt(value);
  else if (typeof value === 'string' && /^\s*[+-]?\d+\s*$/.test(value)) v = BigInt(value.trim());
  else throw new FixtureError(`not an integer: ${JSON.stringify(value)}`);
  const unsigned = bits === 8;
  const min = unsigned ? 0n : -(1n << BigInt(bits - 1));
  const max = unsigned ? 255n : (1n << BigInt(bits - 1)) - 1n;
  if (v < min || v > max) throw new FixtureError(`${value} does not fit ${bits} bits`);
  return v;
}

// PLP: total length, one chunk, terminator; a null is the all-ones length.
function plp(bytes) {
  if (bytes === null) return Buffer.from('ffffffffffffffff', 'hex');
  const parts = [u64le(bytes.length)];
  if (bytes.length) parts.push(u32le(bytes.length), bytes);
  parts.push(u32le(0));
  return Buffer.concat(parts);
}
// A USHORT-length value; 0xFFFF is null.
function shortLen(bytes) {
  return bytes === null ? u16le(0xffff) : Buffer.concat([u16le(bytes.length), bytes]);
}
// A BYTE-length value; 0 is null.
const byteLen = (bytes) => (bytes === null ? u8(0) : Buffer.concat([u8(bytes.length), bytes]));

function padded(bytes, length, fill) {
  if (bytes.length > length) throw new FixtureError(`value of ${bytes.length} bytes in a column of ${length}`);
  return Buffer.concat([bytes, Buffer.alloc(length - bytes.length, fill)]);
}

function variableText(base, arg, unicode, fixed) {
  const isMax = arg === 'max';
  if (isMax && fixed) throw new FixtureError(`${base}(max) is not a type`);
  const n = arg === undefined ? 1 : isMax ? 0 : Number(arg);
  if (!isMax && !(Number.isInteger(n) && n >= 1 && n <= (unicode ? 4000 : 8000))) {
    throw new FixtureError(`bad length in ${base}(${arg})`);
  }
  const bytesOf = (text) => (unicode ? ucs2(text) : encodeCp1252(text));
  const encode = (value) => {
    const text = String(value);
    if (!isMax && text.length > n) throw new FixtureError(`value longer than ${base}(${n}): ${text.slice(0, 40)}…`);
    // Fixed-length values are padded with blanks, as the server stores them.
    return bytesOf(fixed ? text.padEnd(n, ' ') : text);
  };
  const typeByte = unicode ? (fixed ? 0xef : 0xe7) : fixed ? 0xaf : 0xa7;
  return {
    info: Buffer.concat([u8(typeByte), u16le(isMax ? 0xffff : n * (unicode ? 2 : 1)), COLLATION]),
    encode: isMax ? (v) => plp(v === null ? null : encode(v)) : (v) => shortLen(v === null ? null : encode(v)),
  };
}

function binaryType(base, arg, fixed) {
  const isMax = arg === 'max';
  if (isMax && fixed) throw new FixtureError(`${base}(max) is not a type`);
  const n = arg === undefined ? 1 : isMax ? 0 : Number(arg);
  if (!isMax && !(Number.isInteger(n) && n >= 1 && n <= 8000)) throw new FixtureError(`bad length in ${base}(${arg})`);
  const encode = (value) => {
    const bytes = parseHex(value);
    if (fixed) return padded(bytes, n, 0);
    if (!isMax && bytes.length > n) throw new FixtureError(`value longer than ${base}(${n})`);
    return bytes;
  };
  return {
    info: Buffer.concat([u8(fixed ? 0xad : 0xa5), u16le(isMax ? 0xffff : n)]),
    encode: isMax ? (v) => plp(v === null ? null : encode(v)) : (v) => shortLen(v === null ? null : encode(v)),
  };
}

function scaleOf(base, arg) {
  const scale = arg === undefined ? 7 : Number(arg);
  if (!(Number.isInteger(scale) && scale >= 0 && scale <= 7)) throw new FixtureError(`bad scale in ${base}(${arg})`);
  return scale;
}

// {info: the TYPE_INFO bytes of COLMETADATA, encode(value) → the bytes of one ROW cell}.
export function columnType(typeText) {
  const m = /^\s*([a-z0-9]+)\s*(?:\(\s*([a-z0-9]+)\s*(?:,\s*(\d+)\s*)?\))?\s*$/i.exec(String(typeText));
  if (!m) throw new FixtureError(`unknown column type: ${typeText}`);
  const base = m[1].toLowerCase();
  const arg = m[2]?.toLowerCase();
  const intN = (bytes, bits) => ({
    info: Buffer.from([0x26, bytes]),
    encode: (v) => byteLen(v === null ? null : uintLe(BigInt.asUintN(bytes * 8, integerValue(v, bits)), bytes)),
  });
  switch (base) {
    case 'tinyint':
      return intN(1, 8);
    case 'smallint':
      return intN(2, 16);
    case 'int':
      return intN(4, 32);
    case 'bigint':
      return intN(8, 64);
    case 'bit':
      return {
        info: Buffer.from([0x68, 1]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          if (![true, false, 0, 1, '0', '1'].includes(v)) throw new FixtureError(`not a bit: ${JSON.stringify(v)}`);
          return byteLen(u8(v === true || v === 1 || v === '1' ? 1 : 0));
        },
      };
    case 'real':
    case 'float': {
      const bytes = base === 'real' || (arg !== undefined && Number(arg) <= 24) ? 4 : 8;
      return {
        info: Buffer.from([0x6d, bytes]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          const n = Number(v);
          if (!Number.isFinite(n)) throw new FixtureError(`not a number: ${JSON.stringify(v)}`);
          const b = Buffer.alloc(bytes);
          if (bytes === 4) b.writeFloatLE(n);
          else b.writeDoubleLE(n);
          return byteLen(b);
        },
      };
    }
    case 'money':
    case 'smallmoney': {
      const bytes = base === 'money' ? 8 : 4;
      return {
        info: Buffer.from([0x6e, bytes]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          const scaled = scaledDecimal(v, 4, 19);
          if (bytes === 4) return byteLen(i32le(Number(scaled)));
          // Eight bytes as two four-byte halves, the high one first.
          const raw = BigInt.asUintN(64, scaled);
          return byteLen(Buffer.concat([u32le(Number(raw >> 32n)), u32le(Number(raw & 0xffffffffn))]));
        },
      };
    }
    case 'decimal':
    case 'numeric': {
      const precision = arg === undefined ? 18 : Number(arg);
      const scale = m[3] === undefined ? 0 : Number(m[3]);
      if (!(Number.isInteger(precision) && precision >= 1 && precision <= 38 && scale <= precision)) {
        throw new FixtureError(`bad precision or scale in ${typeText}`);
      }
      const bytes = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
      return {
        info: Buffer.from([base === 'decimal' ? 0x6a : 0x6c, bytes, precision, scale]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          const scaled = scaledDecimal(v, scale, precision);
          const sign = scaled < 0n ? 0 : 1;
          return byteLen(Buffer.concat([u8(sign), uintLe(scaled < 0n ? -scaled : scaled, bytes - 1)]));
        },
      };
    }
    case 'nvarchar':
    case 'nchar':
      return variableText(base, arg, true, base === 'nchar');
    case 'varchar':
    case 'char':
      return variableText(base, arg, false, base === 'char');
    case 'varbinary':
    case 'binary':
      return binaryType(base, arg, base === 'binary');
    case 'uniqueidentifier':
      return { info: Buffer.from([0x24, 16]), encode: (v) => byteLen(v === null ? null : parseGuid(v)) };
    case 'date':
      return {
        info: u8(0x28),
        encode: (v) => byteLen(v === null ? null : uintLe(parseDateTime(v).days, 3)),
      };
    case 'time': {
      const scale = scaleOf(base, arg);
      return {
        info: Buffer.from([0x29, scale]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          const { units } = parseDateTime(v, { needDate: false });
          return byteLen(uintLe(scaledTime(units, scale), timeBytes(scale)));
        },
      };
    }
    case 'datetime2':
    case 'datetimeoffset': {
      const scale = scaleOf(base, arg);
      const withOffset = base === 'datetimeoffset';
      return {
        info: Buffer.from([withOffset ? 0x2b : 0x2a, scale]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          let { days, units, offset } = parseDateTime(v);
          // datetimeoffset carries the UTC time and the offset apart.
          if (withOffset) {
            units -= offset * 60 * 1e7;
            if (units < 0) {
              units += 864e9;
              days -= 1;
            } else if (units >= 864e9) {
              units -= 864e9;
              days += 1;
            }
          }
          const parts = [uintLe(scaledTime(units, scale), timeBytes(scale)), uintLe(days, 3)];
          if (withOffset) {
            const b = Buffer.alloc(2);
            b.writeInt16LE(offset);
            parts.push(b);
          }
          return byteLen(Buffer.concat(parts));
        },
      };
    }
    case 'datetime':
    case 'smalldatetime': {
      const small = base === 'smalldatetime';
      return {
        info: Buffer.from([0x6f, small ? 4 : 8]),
        encode: (v) => {
          if (v === null) return byteLen(null);
          const { days, units } = parseDateTime(v);
          const since1900 = days + DAY_0001 - DAY_1900;
          if (small) {
            const b = Buffer.alloc(4);
            b.writeUInt16LE(since1900);
            b.writeUInt16LE(Math.floor(units / 6e8), 2);
            return byteLen(b);
          }
          // Three hundredths of a second.
          return byteLen(Buffer.concat([i32le(since1900), u32le(Math.round((units * 3) / 1e5))]));
        },
      };
    }
    default:
      throw new FixtureError(`unknown column type: ${typeText}`);
  }
}

// ---- the fixture -----------------------------------------------------------------------------------------

function compileMatch(match, index) {
  if (typeof match !== 'string') throw new FixtureError(`entry ${index}: "match" must be a string`);
  const regex = /^\/(.*)\/([a-z]*)$/s.exec(match);
  if (regex) {
    const pattern = new RegExp(regex[1], regex[2]);
    return (sql) => pattern.test(sql);
  }
  const wanted = match.trim();
  return (sql) => sql.trim() === wanted;
}

const HANG_STEPS = ['connect', 'prelogin', 'tls', 'login'];

export function loadFixture(text) {
  let raw;
  try {
    raw = JSON.parse(text);
  } catch (err) {
    throw new FixtureError(`fixture is not JSON: ${err.message}`);
  }
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
    throw new FixtureError('fixture must be an object');
  }
  const hang = raw.hangAfterPrelogin === true ? 'tls' : (raw.hang ?? null);
  if (hang !== null && !HANG_STEPS.includes(hang)) {
    throw new FixtureError(`"hang" must be one of ${HANG_STEPS.join(', ')}`);
  }
  const entries = (raw.entries ?? []).map((entry, index) => {
    const where = `entry ${index} (${entry.match})`;
    const columns = (entry.columns ?? []).map((column) => {
      if (typeof column.name !== 'string') throw new FixtureError(`${where}: a column without a name`);
      try {
        return { name: column.name, ...columnType(column.type) };
      } catch (err) {
        throw new FixtureError(`${where}, column ${column.name}: ${err.message}`);
      }
    });
    const rows = entry.rows ?? [];
    const repeat = entry.repeat ?? 1;
    if (!Number.isInteger(repeat) || repeat < 0) throw new FixtureError(`${where}: "repeat" must be a count`);
    rows.forEach((row, r) => {
      if (!Array.isArray(row) || row.length !== columns.length) {
        throw new FixtureError(`${where}: row ${r} must have ${columns.length} cells`);
      }
    });
    const compiled = { index, test: compileMatch(entry.match, index), columns, rows, repeat };
    compiled.hang = entry.hang === true;
    compiled.ackAttention = entry.ackAttention !== false;
    compiled.error = entry.error ? errorMessage(entry.error, raw.server) : null;
    if (rows.length && !columns.length) throw new FixtureError(`${where}: rows without columns`);
    // Every row is encoded once now, so that a fixture mistake stops the start rather than a test's query.
    try {
      compiled.metadata = columns.length ? colMetadata(columns) : null;
      rows.forEach((row, r) => encodeRow(columns, row, r + 1));
    } catch (err) {
      throw new FixtureError(`${where}: ${err.message}`);
    }
    return compiled;
  });
  if (raw.user !== undefined && typeof raw.user !== 'string') throw new FixtureError('"user" must be a string');
  return {
    user: raw.user ?? null,
    password: raw.password ?? '',
    database: raw.database ?? 'master',
    databases: raw.databases ?? null,
    server: raw.server ?? 'TDSDOUBLE',
    hang,
    entries,
  };
}

function errorMessage(error, server) {
  if (typeof error.message !== 'string' || !Number.isInteger(error.number)) {
    throw new FixtureError('an error needs "number" and "message"');
  }
  return {
    number: error.number,
    state: error.state ?? 1,
    class: error.class ?? 16,
    message: error.message,
    server: error.server ?? server ?? 'TDSDOUBLE',
    proc: error.proc ?? '',
    line: error.line ?? 1,
  };
}

// ---- tokens ----------------------------------------------------------------------------------------------

function messageToken(type, m) {
  return token(
    type,
    Buffer.concat([
      u32le(m.number),
      u8(m.state),
      u8(m.class),
      usVarchar(m.message),
      bVarchar(m.server),
      bVarchar(m.proc),
      u32le(m.line),
    ]),
  );
}
const doneToken = (status, curCmd = 0, count = 0) =>
  Buffer.concat([u8(DONE), u16le(status), u16le(curCmd), u64le(count)]);
const envChange = (type, value, old) => token(ENVCHANGE, Buffer.concat([u8(type), bVarchar(value), bVarchar(old)]));
const bVarbyte = (bytes) => Buffer.concat([u8(bytes.length), bytes]);
// Begin (8), commit (9) and rollback (10) transaction: the new descriptor, or the old one that ended.
const ENV_BEGIN_TRAN = 8;
const ENV_COMMIT_TRAN = 9;
const ENV_ROLLBACK_TRAN = 10;
const transactionChange = (type, descriptor) =>
  token(
    ENVCHANGE,
    type === ENV_BEGIN_TRAN
      ? Buffer.concat([u8(type), bVarbyte(descriptor), bVarbyte(Buffer.alloc(0))])
      : Buffer.concat([u8(type), bVarbyte(Buffer.alloc(0)), bVarbyte(descriptor)]),
  );

function colMetadata(columns) {
  const parts = [u8(COLMETADATA), u16le(columns.length)];
  for (const column of columns) {
    // User type 0; flags: nullable.
    parts.push(u32le(0), u16le(0x0001), column.info, bVarchar(column.name));
  }
  return Buffer.concat(parts);
}

function encodeRow(columns, row, number) {
  const parts = [u8(ROW)];
  columns.forEach((column, i) => {
    let value = row[i];
    if (typeof value === 'string') value = value.replaceAll('{row}', String(number));
    try {
      parts.push(column.encode(value === undefined ? null : value));
    } catch (err) {
      throw new FixtureError(`row ${number}, column ${column.name}: ${err.message}`);
    }
  });
  return Buffer.concat(parts);
}

// ---- packets ---------------------------------------------------------------------------------------------

function packet(type, status, spid, id, payload) {
  const header = Buffer.alloc(HEADER);
  header[0] = type;
  header[1] = status;
  header.writeUInt16BE(HEADER + payload.length, 2);
  header.writeUInt16BE(spid, 4);
  header[6] = id & 0xff;
  return Buffer.concat([header, payload]);
}

// One message cut into packets of `size` bytes at most, the last one marked EOM.
function messagePackets(type, payload, size, spid) {
  const room = size - HEADER;
  const out = [];
  let id = 1;
  for (let at = 0; at < payload.length || at === 0; at += room) {
    const piece = payload.subarray(at, at + room);
    out.push(packet(type, at + room >= payload.length ? EOM : 0, spid, id++, piece));
  }
  return Buffer.concat(out);
}

// Splits a byte stream into packets and gathers them into messages. An attention packet is delivered on its
// own even between the packets of another message.
class MessageReader {
  constructor(onMessage) {
    this.buffer = Buffer.alloc(0);
    this.parts = [];
    this.onMessage = onMessage;
  }

  push(chunk) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
    while (this.buffer.length >= HEADER) {
      const length = this.buffer.readUInt16BE(2);
      if (length < HEADER) throw new ProtocolError(`packet length ${length}`);
      if (this.buffer.length < length) return;
      const type = this.buffer[0];
      const status = this.buffer[1];
      const payload = this.buffer.subarray(HEADER, length);
      this.buffer = this.buffer.subarray(length);
      if (type === ATTENTION) {
        this.onMessage(type, payload, status);
        continue;
      }
      this.parts.push(payload);
      if (!(status & EOM)) continue;
      const message = Buffer.concat(this.parts);
      this.parts = [];
      this.onMessage(type, message, status);
    }
  }

  // What arrived past the last whole packet.
  rest() {
    const rest = this.buffer;
    this.buffer = Buffer.alloc(0);
    return rest;
  }
}

// Gathers tokens of one reply message and sends them in full packets as they fill.
class ReplyWriter {
  constructor(send, size, spid) {
    this.send = send;
    this.size = size;
    this.spid = spid;
    this.parts = [];
    this.length = 0;
    this.id = 1;
  }

  // False when the socket would rather not take more now.
  add(bytes) {
    this.parts.push(bytes);
    this.length += bytes.length;
    const room = this.size - HEADER;
    if (this.length <= room) return true;
    let data = Buffer.concat(this.parts);
    const out = [];
    while (data.length > room) {
      out.push(packet(REPLY, 0, this.spid, this.id++, data.subarray(0, room)));
      data = data.subarray(room);
    }
    this.parts = [data];
    this.length = data.length;
    return this.send(Buffer.concat(out));
  }

  end() {
    const ok = this.send(packet(REPLY, EOM, this.spid, this.id, Buffer.concat(this.parts)));
    this.parts = [];
    this.length = 0;
    this.id = 1;
    return ok;
  }
}

// ---- TLS inside PRELOGIN ---------------------------------------------------------------------------------

// The byte stream under the server's TLSSocket. During the handshake TLS records travel as the payload of
// PRELOGIN packets both ways; once the client has the server's Finished it sends bare TLS records (their
// first byte, a TLS content type 0x14-0x17, is never a TDS packet type), and from then on both ways are bare.
class TdsTlsShim extends Duplex {
  constructor(socket) {
    super();
    this.socket = socket;
    this.wrapped = true;
    this.input = Buffer.alloc(0);
    this.output = [];
  }

  _read() {}

  _write(chunk, _encoding, callback) {
    if (!this.wrapped) {
      this.socket.write(chunk, callback);
      return;
    }
    // The pieces TLS writes in one go leave as one PRELOGIN message.
    this.output.push(chunk);
    if (this.output.length === 1) process.nextTick(() => this.flushWrapped());
    callback();
  }

  flushWrapped() {
    if (!this.output.length || this.socket.destroyed) return;
    const data = Buffer.concat(this.output);
    this.output = [];
    this.socket.write(messagePackets(PRELOGIN, data, START_PACKET_SIZE, 0));
  }

  // Bytes from the client.
  feed(chunk) {
    if (!this.wrapped) {
      this.push(chunk);
      return;
    }
    this.input = this.input.length ? Buffer.concat([this.input, chunk]) : chunk;
    while (this.input.length) {
      const first = this.input[0];
      if (first >= 0x14 && first <= 0x17) {
        this.flushWrapped();
        this.wrapped = false;
        this.push(this.input);
        this.input = Buffer.alloc(0);
        return;
      }
      if (this.input.length < HEADER) return;
      const length = this.input.readUInt16BE(2);
      if (first !== PRELOGIN || length < HEADER) {
        throw new ProtocolError(`packet of type ${first} during the TLS handshake`);
      }
      if (this.input.length < length) return;
      this.push(this.input.subarray(HEADER, length));
      this.input = this.input.subarray(length);
    }
  }

  _final(callback) {
    this.flushWrapped();
    this.socket.end();
    callback();
  }

  _destroy(err, callback) {
    this.socket.destroy();
    callback(err);
  }
}

// ---- one client connection -------------------------------------------------------------------------------

function parsePrelogin(payload) {
  const options = new Map();
  for (let at = 0; at < payload.length && payload[at] !== 0xff; at += 5) {
    if (at + 5 > payload.length) throw new ProtocolError('PRELOGIN option list cut short');
    const offset = payload.readUInt16BE(at + 1);
    const length = payload.readUInt16BE(at + 3);
    if (offset + length > payload.length) throw new ProtocolError('PRELOGIN option outside the packet');
    options.set(payload[at], payload.subarray(offset, offset + length));
  }
  return options;
}

function preloginReply(encryption) {
  const version = Buffer.from([...SERVER_VERSION, 0, 0]);
  const options = [
    [0x00, version],
    [0x01, u8(encryption)],
    [0x02, u8(0)], // instance: the default one
    [0x03, Buffer.alloc(0)], // thread id: the server sends none
    [0x04, u8(0)], // no MARS
  ];
  let offset = options.length * 5 + 1;
  const head = [];
  for (const [tokenType, data] of options) {
    const entry = Buffer.alloc(5);
    entry[0] = tokenType;
    entry.writeUInt16BE(offset, 1);
    entry.writeUInt16BE(data.length, 3);
    head.push(entry);
    offset += data.length;
  }
  return Buffer.concat([...head, u8(0xff), ...options.map(([, data]) => data)]);
}

function parseLogin7(payload) {
  if (payload.length < 94) throw new ProtocolError('LOGIN7 too short');
  const text = (at) => {
    const offset = payload.readUInt16LE(at);
    const chars = payload.readUInt16LE(at + 2);
    if (offset + chars * 2 > payload.length) throw new ProtocolError('LOGIN7 field outside the message');
    return payload.subarray(offset, offset + chars * 2);
  };
  // The password's bytes were nibble-swapped and XORed with 0xA5.
  const password = Buffer.from(text(44)).map((b) => {
    const x = b ^ 0xa5;
    return ((x & 0x0f) << 4) | (x >> 4);
  });
  return {
    tdsVersion: payload.readUInt32LE(4),
    packetSize: payload.readUInt32LE(8),
    integratedSecurity: (payload[25] & 0x80) !== 0,
    readOnlyIntent: (payload[26] & 0x20) !== 0,
    host: text(36).toString('utf16le'),
    user: text(40).toString('utf16le'),
    password: password.toString('utf16le'),
    app: text(48).toString('utf16le'),
    server: text(52).toString('utf16le'),
    library: text(60).toString('utf16le'),
    language: text(64).toString('utf16le'),
    database: text(68).toString('utf16le'),
  };
}

const tdsVersionName = (v) => TDS_VERSION_NAMES.get(v) ?? `0x${v.toString(16).padStart(8, '0')}`;

// ALL_HEADERS, first in a request of TDS 7.2 and later: {length (its own four bytes included; 0 when there are
// none), descriptor: the transaction descriptor header's as hex, null when absent or all zeros}.
function allHeaders(payload) {
  const none = { length: 0, descriptor: null };
  if (payload.length < 4) return none;
  const total = payload.readUInt32LE(0);
  if (total < 4 || total > payload.length) return none;
  let descriptor = null;
  for (let at = 4; at + 6 <= total; ) {
    const length = payload.readUInt32LE(at);
    if (length < 6 || at + length > total) break;
    // Type 2: the transaction descriptor (8 bytes) and the count of outstanding requests.
    if (payload.readUInt16LE(at + 4) === 2 && length >= 14) {
      const bytes = payload.subarray(at + 6, at + 14);
      if (bytes.some((b) => b !== 0)) descriptor = bytes.toString('hex');
    }
    at += length;
  }
  return { length: total, descriptor };
}

function batchText(payload) {
  return payload.subarray(allHeaders(payload).length).toString('utf16le');
}

// A TM request after its ALL_HEADERS: {type, name, chained}. Commit and rollback carry a name and whether the
// next transaction begins at once (then an isolation level and its name follow).
function parseTransactionRequest(payload) {
  const at = allHeaders(payload).length;
  if (payload.length < at + 2) throw new ProtocolError('transaction-manager request cut short');
  const type = payload.readUInt16LE(at);
  const nameAt = (offset) => {
    if (offset >= payload.length) return { name: '', end: offset };
    const chars = payload[offset];
    const end = offset + 1 + chars * 2;
    return { name: payload.subarray(offset + 1, end).toString('utf16le'), end };
  };
  if (type === TM_BEGIN_XACT) return { type, name: nameAt(at + 3).name, chained: false };
  if (type === TM_COMMIT_XACT || type === TM_ROLLBACK_XACT) {
    const { name, end } = nameAt(at + 2);
    return { type, name, chained: payload[end] === 1 };
  }
  if (type === TM_SAVE_XACT) return { type, name: nameAt(at + 2).name, chained: false };
  return { type, name: '', chained: false };
}

// The statements of a batch made only of transaction statements, as [{request, on?, ifOpen?}]; null for any
// other batch.
const TRANSACTION_STATEMENT = new RegExp(
  [
    '^\\s*(?:',
    '(set\\s+implicit_transactions\\s+(on|off))',
    '|(begin\\s+tran(?:saction)?(?:\\s+(?!commit\\b|rollback\\b|begin\\b|if\\b|set\\b)\\w+)?)',
    '|(?:if\\s+@@trancount\\s*>\\s*0\\s+)?(commit|rollback)(?:\\s+(?:tran(?:saction)?|work))?',
    ')\\s*;?',
  ].join(''),
  'i',
);
function transactionStatements(sql) {
  const statements = [];
  let rest = sql;
  while (rest.trim()) {
    const m = TRANSACTION_STATEMENT.exec(rest);
    if (!m) return null;
    if (m[1]) statements.push({ request: 'implicit', on: m[2].toLowerCase() === 'on' });
    else if (m[3]) statements.push({ request: 'begin' });
    else statements.push({ request: m[4].toLowerCase(), ifOpen: /^\s*if/i.test(m[0]) });
    rest = rest.slice(m[0].length);
  }
  return statements.length ? statements : null;
}
// IMPLICIT_TRANSACTIONS as a batch of SET statements leaves it: true, false, or null when it does not say.
function implicitSetting(sql) {
  let setting = null;
  for (const m of sql.matchAll(/\bset\s+implicit_transactions\s+(on|off)\b/gi)) setting = m[1].toLowerCase() === 'on';
  return setting;
}

// The name SQL Server would call invalid: what follows the first FROM, else the first word.
function missingObjectName(sql) {
  const from = /\bfrom\s+([^\s,;()]+)/i.exec(sql);
  if (from) return from[1];
  return /\S+/.exec(sql)?.[0] ?? '';
}

const isSetBatch = (sql) => /^\s*(set\s+[^;]*?;?\s*)+$/is.test(sql);

class Connection {
  constructor(socket, id, server) {
    this.socket = socket;
    this.id = id;
    this.server = server;
    this.fixture = server.fixture;
    this.spid = 50 + id;
    this.packetSize = START_PACKET_SIZE;
    this.stage = 'prelogin';
    this.tls = null;
    this.shim = null;
    this.busy = false; // a batch reply is being sent or withheld
    this.attention = false;
    this.wake = null; // resolves whatever waits on the client
    // The session's transaction: the open one's descriptor (null: none), its nesting, IMPLICIT_TRANSACTIONS.
    this.descriptor = null;
    this.trancount = 0;
    this.implicitTransactions = false;
    this.descriptors = 0;
    this.queue = Promise.resolve();
    this.reader = new MessageReader((type, payload, status) => this.onPlainMessage(type, payload, status));

    socket.on('error', (err) => this.log(`socket: ${err.message}`));
    socket.on('close', () => this.onClose());
    if (this.fixture.hang === 'connect') return;
    socket.on('data', (chunk) => this.guard(() => this.onSocketData(chunk)));
  }

  log(line) {
    this.server.log(`[${this.id}] ${line}`);
  }

  // An ERROR or INFO token from this server, state 1, line 1, no procedure.
  serverMessage(type, number, cls, message) {
    const { server } = this.fixture;
    return messageToken(type, { number, state: 1, class: cls, message, server, proc: '', line: 1 });
  }

  record(event) {
    this.server.record({ event: event.event, connection: this.id, ...event });
  }

  guard(action) {
    try {
      action();
    } catch (err) {
      this.log(err instanceof ProtocolError ? `protocol: ${err.message}` : err.stack);
      this.socket.destroy();
    }
  }

  onClose() {
    if (this.stage === 'closed') return;
    this.stage = 'closed';
    this.record({ event: 'closed', openTransaction: this.trancount > 0 });
    this.tls?.destroy();
    this.wakeUp();
  }

  wakeUp() {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  // Resolves on the client's next sign: drain, attention or close.
  waitForClient(drain) {
    if (this.stage === 'closed') return Promise.resolve();
    return new Promise((resolve) => {
      const onDrain = () => this.wakeUp();
      this.wake = () => {
        this.tls.off('drain', onDrain);
        resolve();
      };
      if (drain) this.tls.once('drain', onDrain);
    });
  }

  onSocketData(chunk) {
    if (!this.shim) this.reader.push(chunk);
    else if (this.fixture.hang !== 'tls') this.shim.feed(chunk);
  }

  onPlainMessage(type, payload) {
    if (this.stage !== 'prelogin') return;
    if (type !== PRELOGIN) throw new ProtocolError(`expected PRELOGIN, got packet type ${type}`);
    const options = parsePrelogin(payload);
    const version = options.get(0x00);
    // Major, minor, build, sub-build.
    const versionParts =
      version?.length >= 6 ? [version[0], version[1], version.readUInt16BE(2), version.readUInt16BE(4)] : null;
    const encryption = options.get(0x01)?.[0] ?? null;
    this.record({
      event: 'prelogin',
      encryption: encryption === null ? null : (ENCRYPTION_NAMES[encryption & 0x0f] ?? encryption),
      version: versionParts?.join('.') ?? null,
      instance: options.has(0x02) ? options.get(0x02).toString('latin1').replace(/\0+$/, '') : null,
      mars: options.get(0x04)?.[0] ?? null,
    });
    if (this.fixture.hang === 'prelogin') {
      this.stage = 'hung';
      return;
    }
    // This server always requires encryption; a client that cannot encrypt is turned away, as by SQL Server
    // with encryption forced.
    if (encryption === null || (encryption & 0x0f) === ENCRYPT_NOT_SUP) {
      this.log('client cannot encrypt; closing');
      this.socket.end(messagePackets(REPLY, preloginReply(ENCRYPT_REQ), START_PACKET_SIZE, 0));
      this.stage = 'closed-by-server';
      return;
    }
    this.socket.write(messagePackets(REPLY, preloginReply(ENCRYPT_REQ), START_PACKET_SIZE, 0));
    this.startTls();
    const rest = this.reader.rest();
    if (rest.length) this.onSocketData(rest);
  }

  startTls() {
    this.stage = 'tls';
    this.shim = new TdsTlsShim(this.socket);
    this.tls = new tls.TLSSocket(this.shim, { isServer: true, secureContext: this.server.secureContext });
    this.tls.on('error', (err) => {
      this.log(`tls: ${err.message}`);
      this.socket.destroy();
    });
    this.tls.on('secure', () => this.log(`TLS ready (${this.tls.getProtocol()}, ${this.tls.getCipher()?.name})`));
    const reader = new MessageReader((type, payload, status) => this.onMessage(type, payload, status));
    this.tls.on('data', (chunk) => this.guard(() => reader.push(chunk)));
  }

  send(bytes) {
    if (this.stage === 'closed' || !this.tls || this.tls.destroyed) return false;
    return this.tls.write(bytes);
  }

  sendMessage(...tokens) {
    return this.send(messagePackets(REPLY, Buffer.concat(tokens), this.packetSize, this.spid));
  }

  onMessage(type, payload, status) {
    if (type === ATTENTION) {
      this.onAttention();
      return;
    }
    if (this.stage === 'tls') {
      if (type !== LOGIN7) throw new ProtocolError(`expected LOGIN7, got packet type ${type}`);
      this.onLogin(payload);
      return;
    }
    if (this.stage !== 'ready') return;
    if (status & IGNORE) {
      // A request the client gave up while sending it: ignored, answered with a bare DONE.
      this.queue = this.queue.then(() => this.sendMessage(doneToken(DONE_FINAL)));
      return;
    }
    if (type === SQL_BATCH) {
      const sql = batchText(payload);
      const { descriptor } = allHeaders(payload);
      this.queue = this.queue.then(() => this.onBatch(sql, descriptor)).catch((err) => {
        this.log(err.stack);
        this.socket.destroy();
      });
      return;
    }
    if (type === TRANSACTION_MANAGER) {
      const request = parseTransactionRequest(payload);
      const { descriptor } = allHeaders(payload);
      this.queue = this.queue.then(() => this.onTransactionRequest(request, descriptor));
      return;
    }
    this.record({ event: type === RPC ? 'rpc' : `packet type ${type}` });
    this.queue = this.queue.then(() =>
      this.sendMessage(
        this.serverMessage(ERROR, 50000, 16, `this test double answers SQL batches only (got packet type ${type})`),
        doneToken(DONE_ERROR),
      ),
    );
  }

  onLogin(payload) {
    const login = parseLogin7(payload);
    const f = this.fixture;
    const database = login.database || f.database;
    let refusal = null;
    if (login.tdsVersion < TDS_7_2) refusal = `TDS ${tdsVersionName(login.tdsVersion)} is older than 7.2`;
    else if (login.integratedSecurity) refusal = 'integrated security is not offered';
    else if (f.user !== null && (login.user !== f.user || login.password !== f.password)) refusal = 'wrong login';
    let badDatabase = false;
    if (!refusal && f.databases && !f.databases.includes(database)) {
      refusal = `no database ${database}`;
      badDatabase = true;
    }
    this.record({
      event: 'login',
      ok: refusal === null,
      user: login.user,
      app: login.app,
      server: login.server,
      database: login.database,
      host: login.host,
      library: login.library,
      language: login.language,
      tdsVersion: tdsVersionName(login.tdsVersion),
      packetSize: login.packetSize,
      readOnlyIntent: login.readOnlyIntent,
      tls: this.tls.getProtocol(),
    });
    if (f.hang === 'login') {
      this.stage = 'hung';
      return;
    }
    if (refusal) {
      this.log(`login refused: ${refusal}`);
      const tokens = [];
      if (badDatabase) {
        tokens.push(
          this.serverMessage(
            ERROR,
            4060,
            11,
            `Cannot open database "${database}" requested by the login. The login failed.`,
          ),
        );
      }
      tokens.push(
        this.serverMessage(ERROR, 18456, 14, `Login failed for user '${login.user}'.`),
        doneToken(DONE_ERROR),
      );
      this.stage = 'refused';
      this.sendMessage(...tokens);
      this.tls.end();
      return;
    }
    const version = Math.min(login.tdsVersion, TDS_7_4);
    const size = login.packetSize >= 512 && login.packetSize <= 32767 ? login.packetSize : START_PACKET_SIZE;
    const info = (number, message) => this.serverMessage(INFO, number, 0, message);
    const tokens = [
      envChange(1, database, 'master'),
      info(5701, `Changed database context to '${database}'.`),
      token(ENVCHANGE, Buffer.concat([u8(7), u8(COLLATION.length), COLLATION, u8(0)])),
      envChange(2, 'us_english', ''),
      info(5703, 'Changed language setting to us_english.'),
      // Features the client offered in its login extension go unacknowledged, which tells it none is taken up.
      // Interface 1 (T-SQL); the version big-endian, unlike the login's.
      token(
        LOGINACK,
        Buffer.concat([u8(1), u32be(version), bVarchar('Microsoft SQL Server'), Buffer.from(SERVER_VERSION)]),
      ),
    ];
    tokens.push(envChange(4, String(size), String(START_PACKET_SIZE)), doneToken(DONE_FINAL));
    this.sendMessage(...tokens);
    this.packetSize = size;
    this.stage = 'ready';
    this.log(`login of ${login.user} to ${database} (${login.app})`);
  }

  onAttention() {
    this.record({ event: 'attention' });
    if (this.busy) {
      this.attention = true;
      this.wakeUp();
      return;
    }
    this.queue = this.queue.then(() => this.sendMessage(doneToken(DONE_ATTN)));
  }

  // A reply cut short by the client's attention ends (with `tokens`), and the acknowledgement follows in a
  // message of its own: clients that cancelled before any of the reply arrived read the two apart.
  acknowledgeAttention(writer, ...tokens) {
    this.attention = false;
    for (const bytes of tokens) writer.add(bytes);
    writer.end();
    this.sendMessage(doneToken(DONE_ATTN));
  }

  replyWriter() {
    return new ReplyWriter((bytes) => this.send(bytes), this.packetSize, this.spid);
  }

  autocommit() {
    return this.trancount === 0 && !this.implicitTransactions;
  }

  // One transaction request applied to the session: {tokens to send, error number or null}.
  applyTransaction(request, { chained = false, ifOpen = false, on = false } = {}) {
    const tokens = [];
    const begin = () => {
      if (this.trancount++ === 0) {
        this.descriptor = u64le(BigInt(this.id) * 0x100000000n + BigInt(++this.descriptors));
        tokens.push(transactionChange(ENV_BEGIN_TRAN, this.descriptor));
      }
    };
    const end = (type) => {
      if (type === ENV_ROLLBACK_TRAN || this.trancount === 1) {
        tokens.push(transactionChange(type, this.descriptor));
        this.trancount = 0;
        this.descriptor = null;
      } else this.trancount--;
      if (chained) begin();
    };
    let error = null;
    switch (request) {
      case 'implicit':
        this.implicitTransactions = on;
        break;
      case 'begin':
        begin();
        break;
      case 'save':
        if (this.trancount === 0) error = 628;
        break;
      case 'commit':
      case 'rollback':
        if (this.trancount > 0) end(request === 'commit' ? ENV_COMMIT_TRAN : ENV_ROLLBACK_TRAN);
        else if (!ifOpen) error = request === 'commit' ? 3902 : 3903;
        break;
      default:
        error = 50000;
    }
    return { tokens, error };
  }

  transactionError(number) {
    const messages = {
      628: 'Cannot issue SAVE TRANSACTION when there is no active transaction.',
      3902: 'The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.',
      3903: 'The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.',
      50000: 'this test double does not take this transaction-manager request',
    };
    return this.serverMessage(ERROR, number, 16, messages[number]);
  }

  onTransactionRequest({ type, name, chained }, descriptor) {
    const names = { [TM_BEGIN_XACT]: 'begin', [TM_COMMIT_XACT]: 'commit', [TM_ROLLBACK_XACT]: 'rollback' };
    names[TM_SAVE_XACT] = 'save';
    const request = names[type] ?? `type ${type}`;
    const { tokens, error } = this.applyTransaction(request, { chained });
    this.record({
      event: 'transaction',
      request,
      via: 'tm',
      name,
      chained,
      descriptor,
      open: this.trancount > 0,
      autocommit: this.autocommit(),
      ok: error === null,
    });
    if (error !== null) this.sendMessage(this.transactionError(error), doneToken(DONE_ERROR));
    else this.sendMessage(...tokens, doneToken(DONE_FINAL));
  }

  // A batch of transaction statements, answered as a server does: the transaction changes, then DONE.
  onTransactionBatch(statements, descriptor) {
    const tokens = [];
    for (const statement of statements) {
      const applied = this.applyTransaction(statement.request, statement);
      this.record({
        event: 'transaction',
        request: statement.request,
        via: 'sql',
        chained: false,
        ...(statement.request === 'implicit' ? { on: statement.on } : {}),
        descriptor,
        open: this.trancount > 0,
        autocommit: this.autocommit(),
        ok: applied.error === null,
      });
      tokens.push(...applied.tokens);
      if (applied.error !== null) {
        tokens.push(this.transactionError(applied.error), doneToken(DONE_ERROR));
        this.sendMessage(...tokens);
        return;
      }
    }
    this.sendMessage(...tokens, doneToken(DONE_FINAL));
  }

  async onBatch(sql, descriptor = null) {
    const entry = this.fixture.entries.find((e) => e.test(sql)) ?? null;
    const autocommit = this.autocommit();
    this.record({ event: 'batch', sql, entry: entry?.index ?? null, transaction: descriptor, autocommit });
    this.busy = true;
    this.attention = false;
    try {
      if (!entry) {
        const statements = transactionStatements(sql);
        if (statements) {
          this.onTransactionBatch(statements, descriptor);
          return;
        }
        if (isSetBatch(sql)) {
          const implicit = implicitSetting(sql);
          if (implicit !== null && implicit !== this.implicitTransactions) {
            this.implicitTransactions = implicit;
            this.record({
              event: 'transaction',
              request: 'implicit',
              via: 'sql',
              chained: false,
              on: implicit,
              descriptor,
              open: this.trancount > 0,
              autocommit: this.autocommit(),
              ok: true,
            });
          }
          this.sendMessage(doneToken(DONE_FINAL));
          return;
        }
        this.log(`no fixture entry for: ${sql}`);
        this.sendMessage(
          this.serverMessage(ERROR, 208, 16, `Invalid object name '${missingObjectName(sql)}'.`),
          doneToken(DONE_ERROR),
        );
        return;
      }
      if (entry.hang) {
        // Nothing is sent until the client cancels (or, with ackAttention false, ever).
        while (this.stage !== 'closed' && !(this.attention && entry.ackAttention)) await this.waitForClient(false);
        if (this.attention && entry.ackAttention) this.acknowledgeAttention(this.replyWriter(), doneToken(DONE_FINAL));
        return;
      }
      // With IMPLICIT_TRANSACTIONS ON the statement opens a transaction, as on a server.
      const opened = this.implicitTransactions && this.trancount === 0 ? this.applyTransaction('begin').tokens : [];
      if (opened.length) {
        this.record({
          event: 'transaction',
          request: 'begin',
          via: 'implicit',
          chained: false,
          descriptor,
          open: true,
          autocommit: false,
          ok: true,
        });
      }
      if (entry.error) {
        this.sendMessage(...opened, messageToken(ERROR, entry.error), doneToken(DONE_ERROR));
        return;
      }
      await this.streamRows(entry, sql, opened);
    } finally {
      this.busy = false;
    }
  }

  async streamRows(entry, sql, opened = []) {
    if (!entry.columns.length) {
      this.sendMessage(...opened, doneToken(DONE_FINAL));
      return;
    }
    const top = /^\s*select\s+top\s*\(?\s*(\d+)\s*\)?\s/i.exec(sql);
    const limit = Math.min(entry.rows.length * entry.repeat, top ? Number(top[1]) : Infinity);
    const writer = this.replyWriter();
    for (const bytes of opened) writer.add(bytes);
    writer.add(entry.metadata);
    let sent = 0;
    while (sent < limit && this.stage !== 'closed' && !this.attention) {
      const row = entry.rows[sent % entry.rows.length];
      sent++;
      if (!writer.add(encodeRow(entry.columns, row, sent))) await this.waitForClient(true);
      // Now and then the client gets a chance to be heard (its attention) even while the socket takes all.
      else if (sent % 512 === 0) await new Promise((resolve) => setImmediate(resolve));
    }
    if (this.stage === 'closed') return;
    if (this.attention) {
      this.acknowledgeAttention(writer, doneToken(DONE_COUNT, CMD_SELECT, sent));
      return;
    }
    writer.add(doneToken(DONE_COUNT, CMD_SELECT, sent));
    writer.end();
  }
}

// ---- the server ------------------------------------------------------------------------------------------

export async function startResponder({ fixture, cert, key, port = 0, recordFile = null, log = () => {} }) {
  const secureContext = tls.createSecureContext({ cert, key, minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2' });
  const sockets = new Set();
  let count = 0;
  const state = {
    fixture,
    secureContext,
    log,
    record: (event) => {
      if (recordFile) fs.appendFileSync(recordFile, `${JSON.stringify(event)}\n`);
    },
  };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.setNoDelay(true);
    new Connection(socket, ++count, state);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

const USAGE =
  'usage: tds_responder.mjs --cert CERT.pem --key KEY.pem --fixture FIXTURE.json [--port N] [--record FILE]';

async function main() {
  let args;
  try {
    args = parseArgs({
      options: {
        cert: { type: 'string' },
        key: { type: 'string' },
        fixture: { type: 'string' },
        port: { type: 'string', default: '0' },
        record: { type: 'string' },
      },
    }).values;
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const port = Number(args.port);
  if (!args.cert || !args.key || !args.fixture || !Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write(`${USAGE}\n`);
    process.exit(2);
  }
  let fixture;
  try {
    fixture = loadFixture(fs.readFileSync(args.fixture, 'utf8'));
  } catch (err) {
    process.stderr.write(`${args.fixture}: ${err.message}\n`);
    process.exit(2);
  }
  const responder = await startResponder({
    fixture,
    cert: fs.readFileSync(args.cert),
    key: fs.readFileSync(args.key),
    port,
    recordFile: args.record ?? null,
    log: (line) => process.stderr.write(`${line}\n`),
  });
  // The end of standard input is how a test stops it, on every system.
  const stop = async () => {
    await responder.close();
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
  process.stdout.write(`${JSON.stringify({ port: responder.port })}\n`);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
