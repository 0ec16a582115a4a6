// The reference engine's side of bench/run.sh, through its documented
// conversion routes:
//
//   node reference.cjs encrypt PLAIN OUT PASSWORD  plain file -> new encrypted OUT (sqlcipher_export)
//   node reference.cjs decrypt ENC OUT PASSWORD    encrypted file -> new plain OUT (sqlcipher_export)
//   node reference.cjs rekey ENC OLD NEW           PRAGMA rekey in place
//   node reference.cjs check DB PASSWORD [full]    prints the check line of the bench table
//   node reference.cjs probe                       loads the engine, opens a memory database
//   node reference.cjs open DB PASSWORD COMPAT PAGE_SIZE REPS
//                                                  opens DB told its profile and page size, reads
//                                                  the schema; prints "median <seconds>" of REPS
//
// The engine is loaded from the node_modules of BENCH_REF_ROOT, where run.sh
// installs it (build/bench/reference).
//
// For the three jobs it prints "inner <seconds>": the time from just before
// the database is opened to just after it is closed, without Node's start-up
// and the module load. bench/run.sh times the whole process all the same,
// as it times the whole tarnelTool process.
'use strict';
const path = require('path');
const { createRequire } = require('module');

const root = process.env.BENCH_REF_ROOT || path.join(__dirname, '..', 'build', 'bench', 'reference');
const Database = createRequire(path.join(root, 'package.json'))('@signalapp/sqlcipher').default;

function literal(text) {
  return `'${String(text).replace(/'/g, "''")}'`;
}

// One line that says what the database holds; run.sh computes the same line
// for the plain original with the sqlite3 command-line shell.
const CHECK_SQL =
  'SELECT count(*) AS n, coalesce(sum(id), 0) AS ids, coalesce(sum(length(name)), 0) AS names, ' +
  'coalesce(sum(length(note)), 0) AS notes, coalesce(sum(length(payload)), 0) AS payloads FROM item';

function checkLine(row) {
  return [row.n, row.ids, row.names, row.notes, row.payloads].map((v) => String(v)).join('|');
}

function main(argv) {
  const [command, ...args] = argv;
  const start = process.hrtime.bigint();
  const inner = () => Number(process.hrtime.bigint() - start) / 1e9;

  if (command === 'encrypt' && args.length === 3) {
    const [plain, out, password] = args;
    const db = new Database(plain);
    db.exec(`ATTACH DATABASE ${literal(out)} AS enc KEY ${literal(password)}`);
    db.prepare("SELECT sqlcipher_export('enc')").all();
    db.exec('DETACH DATABASE enc');
    db.close();
    console.log(`inner ${inner().toFixed(6)}`);
    return 0;
  }
  if (command === 'decrypt' && args.length === 3) {
    const [enc, out, password] = args;
    const db = new Database(enc);
    db.exec(`PRAGMA key = ${literal(password)}`);
    db.exec(`ATTACH DATABASE ${literal(out)} AS plain KEY ''`);
    db.prepare("SELECT sqlcipher_export('plain')").all();
    db.exec('DETACH DATABASE plain');
    db.close();
    console.log(`inner ${inner().toFixed(6)}`);
    return 0;
  }
  if (command === 'rekey' && args.length === 3) {
    const [enc, oldPassword, newPassword] = args;
    const db = new Database(enc);
    db.exec(`PRAGMA key = ${literal(oldPassword)}`);
    db.exec(`PRAGMA rekey = ${literal(newPassword)}`);
    db.close();
    console.log(`inner ${inner().toFixed(6)}`);
    return 0;
  }
  if (command === 'check' && (args.length === 2 || (args.length === 3 && args[2] === 'full'))) {
    const [file, password] = args;
    const db = new Database(file);
    if (password)
      db.exec(`PRAGMA key = ${literal(password)}`);
    let line = checkLine(db.prepare(CHECK_SQL).all()[0]);
    if (args[2] === 'full') {
      const rows = db.prepare('PRAGMA quick_check').all();
      line += '|' + rows.map((r) => Object.values(r)[0]).join(',');
    }
    db.close();
    console.log(line);
    return 0;
  }
  if (command === 'open' && args.length === 5) {
    const [file, password, compat, pageSize, reps] = args;
    const times = [];
    for (let i = 0; i < Number(reps); ++i) {
      const t0 = process.hrtime.bigint();
      const db = new Database(file);
      db.exec(`PRAGMA key = ${literal(password)}`);
      db.exec(`PRAGMA cipher_compatibility = ${Number(compat)}`);
      db.exec(`PRAGMA cipher_page_size = ${Number(pageSize)}`);
      db.prepare('SELECT count(*) FROM sqlite_master').all();
      db.close();
      times.push(Number(process.hrtime.bigint() - t0) / 1e9);
    }
    times.sort((a, b) => a - b);
    const n = times.length;
    console.log(`median ${(n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2).toFixed(6)}`);
    return 0;
  }
  if (command === 'probe' && args.length === 0) {
    const db = new Database(':memory:');
    db.prepare('SELECT 1').all();
    db.close();
    console.log('ok');
    return 0;
  }
  console.error('usage: node reference.cjs encrypt|decrypt|rekey|check|open|probe ...');
  return 2;
}

try {
  process.exitCode = main(process.argv.slice(2));
} catch (e) {
  console.error(`reference engine: ${e.message}`);
  process.exitCode = 1;
}
