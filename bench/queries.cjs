// The everyday query workloads of bench/run.sh on the reference engine, the
// same ones tnquery runs through Qt SQL:
//
//   node queries.cjs DB WORKLOAD [PASSWORD]
//
// Keyed with PRAGMA key when a password is given, unkeyed (a plain file)
// otherwise: the ratio of the two is the engine's own cost of encryption in
// one binding. The open and the first read (the key derivation) are not
// timed; the workload is, and "<seconds>" is printed. TNQUERY_COUNT
// overrides the number of statements, as for tnquery.
'use strict';
const path = require('path');
const { createRequire } = require('module');

const root = process.env.BENCH_REF_ROOT || path.join(__dirname, '..', 'build', 'bench', 'reference');
const Database = createRequire(path.join(root, 'package.json'))('@signalapp/sqlcipher').default;

function literal(text) {
  return `'${String(text).replace(/'/g, "''")}'`;
}

// The same sequence as tnquery: a 32-bit LCG.
let x = 12345;
function nextId(rows) {
  x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
  return 1 + ((x >>> 8) % rows);
}

function count(standard) {
  return process.env.TNQUERY_COUNT ? Number(process.env.TNQUERY_COUNT) : standard;
}

function scalar(db, sql) {
  const row = db.prepare(sql).all()[0];
  return Object.values(row)[0];
}

function main(argv) {
  if (argv.length < 2 || argv.length > 3)
    throw new Error('usage: node queries.cjs DB WORKLOAD [PASSWORD]');
  const [file, workload, password] = argv;
  const db = new Database(file);
  if (password)
    db.exec(`PRAGMA key = ${literal(password)}`);
  scalar(db, 'SELECT count(*) FROM sqlite_schema');
  // SQLite's own default; builds differ in theirs (this engine's is 16 MB).
  db.exec('PRAGMA cache_size=-2000');

  const now = () => process.hrtime.bigint();
  const seconds = (start) => Number(now() - start) / 1e9;
  let start;
  let elapsed;
  if (workload === 'point-warm' || workload === 'point-cold') {
    const warm = workload === 'point-warm';
    const table = warm ? 't' : 'item';
    const column = warm ? 'v' : 'name';
    db.exec(warm ? 'PRAGMA cache_size=-65536' : 'PRAGMA cache_size=-2000');
    const rows = Number(scalar(db, `SELECT max(id) FROM ${table}`));
    if (warm)
      scalar(db, 'SELECT sum(length(v)) FROM t');
    const select = db.prepare(`SELECT ${column} FROM ${table} WHERE id = $id`);
    const n = count(100000);
    let found = 0;
    start = now();
    for (let i = 0; i < n; ++i) {
      const got = select.all({ id: nextId(rows) });
      if (got.length && String(Object.values(got[0])[0]).length > 0)
        ++found;
    }
    elapsed = seconds(start);
    if (found !== n)
      throw new Error(`point selects found ${found} of ${n}`);
  } else if (workload === 'insert' || workload === 'bulk') {
    db.exec('CREATE TABLE IF NOT EXISTS ins(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)');
    const insert = db.prepare('INSERT INTO ins(a, b) VALUES ($a, $b)');
    const n = count(workload === 'bulk' ? 1000000 : 200000);
    start = now();
    db.exec('BEGIN');
    for (let i = 0; i < n; ++i)
      insert.run({ a: `row ${i} of the insert workload`, b: nextId(1000000000) });
    db.exec('COMMIT');
    elapsed = seconds(start);
  } else if (workload === 'wal' || workload === 'rollback') {
    db.exec(`PRAGMA journal_mode=${workload === 'wal' ? 'wal' : 'delete'}`);
    // The same on every side (builds differ in their WAL default): in WAL
    // mode NORMAL, which flushes at checkpoints, so that the disk's flush
    // times do not hide the work per commit; FULL for the journal.
    db.exec(`PRAGMA synchronous=${workload === 'wal' ? 'NORMAL' : 'FULL'}`);
    db.exec('CREATE TABLE IF NOT EXISTS tx(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)');
    const insert = db.prepare('INSERT INTO tx(a, b) VALUES ($a, $b)');
    const n = count(2000);
    start = now();
    for (let i = 0; i < n; ++i)
      insert.run({ a: `transaction ${i}`, b: nextId(1000000000) });
    elapsed = seconds(start);
  } else if (workload === 'scan') {
    start = now();
    const total = Number(scalar(db, 'SELECT sum(length(payload)) + sum(length(name)) FROM item'));
    elapsed = seconds(start);
    if (!(total > 0))
      throw new Error('empty scan');
  } else if (workload === 'update') {
    const rows = Number(scalar(db, 'SELECT max(id) FROM t'));
    const update = db.prepare('UPDATE t SET n = n + 1 WHERE id = $id');
    const n = count(20000);
    start = now();
    db.exec('BEGIN');
    for (let i = 0; i < n; ++i)
      update.run({ id: nextId(rows) });
    db.exec('COMMIT');
    elapsed = seconds(start);
  } else if (workload === 'vacuum') {
    start = now();
    db.exec('VACUUM');
    elapsed = seconds(start);
  } else {
    throw new Error(`unknown workload ${workload}`);
  }
  db.close();
  console.log(elapsed.toFixed(6));
  return 0;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (e) {
  console.error(`reference engine: ${e.message}`);
  process.exitCode = 1;
}
