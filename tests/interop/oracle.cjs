// The reference engine as a command, for tests:
//
//   node oracle.cjs [--compat 3] [--arrays] [--key-hex <hex>] <db> <key or ""> <sql> [<sql> ...]
//
// Opens <db> (keyed with PRAGMA key unless the key is empty; a key written
// x'<hex>' is a raw key), runs each SQL text and prints its rows as one
// JSON array per line: each row an object of column name to value, or with
// --arrays an array of the values in column order; BLOBs as "x'<hex>'", big
// integers as strings.
// With --key-hex the key is those bytes (any, NUL too), bound to an ATTACH
// of <db> as "keyed" beside an empty main database: the SQL texts find its
// tables by SQLite's search order, and a PRAGMA that names no schema asks
// the attached file.
// An SQL text "!crash" kills the process there, as a killed writer dies.
// On an error the message goes to standard error and the exit status is 1.
'use strict';
const Database = require('@signalapp/sqlcipher').default;

const args = process.argv.slice(2);
let compat = null;
let arrays = false;
let keyBytes = null;
for (;;) {
  if (args[0] === '--compat') {
    args.shift();
    compat = Number(args.shift());
  } else if (args[0] === '--key-hex') {
    args.shift();
    keyBytes = Buffer.from(args.shift(), 'hex');
  } else if (args[0] === '--arrays') {
    args.shift();
    arrays = true;
  } else {
    break;
  }
}
const [path, key, ...sqls] = args;

function plain(value) {
  if (Buffer.isBuffer(value) || value instanceof Uint8Array)
    return "x'" + Buffer.from(value).toString('hex') + "'";
  if (typeof value === 'bigint')
    return value.toString();
  return value;
}

let db;
try {
  db = new Database(keyBytes ? ':memory:' : path);
  if (keyBytes)
    db.prepare('ATTACH ? AS keyed KEY ?').run([path, keyBytes]);
  if (key) {
    const literal = /^x'[0-9a-fA-F]*'$/.test(key) ? `"${key}"` : `'${key.replace(/'/g, "''")}'`;
    db.exec(`PRAGMA key = ${literal}`);
  }
  if (compat !== null)
    db.exec(`PRAGMA cipher_compatibility = ${compat}`);
  for (const sql of sqls) {
    if (sql === '!crash')
      process.kill(process.pid, 'SIGKILL');
    const text = keyBytes ? sql.replace(/^PRAGMA (?![\w"]+\.)/i, 'PRAGMA keyed.') : sql;
    const rows = db.prepare(text).all().map((row) => {
      if (arrays)
        return Object.values(row).map(plain);
      const out = {};
      for (const [k, v] of Object.entries(row)) out[k] = plain(v);
      return out;
    });
    process.stdout.write(JSON.stringify(rows) + '\n');
  }
  db.close();
} catch (e) {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exitCode = 1;
}
