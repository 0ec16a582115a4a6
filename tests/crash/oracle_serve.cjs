// The reference engine as a server, for the crash checker: one request a
// line on standard input, {"db": path, "key": key or "", "compat": n or
// null, "sqls": [...]}, one answer a line on standard output, {"rows":
// [[...], ...] per SQL text} or {"error": message} (the checker asks for
// text and integers only). The first argument is
// the directory the npm package is installed in.
'use strict';
const path = require('path');
const readline = require('readline');
const Database = require(require.resolve('@signalapp/sqlcipher', { paths: [path.resolve(process.argv[2])] })).default;

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const request = JSON.parse(line);
  let db = null;
  let answer;
  try {
    db = new Database(request.db);
    if (request.key) {
      const literal = /^x'[0-9a-fA-F]*'$/.test(request.key) ? `"${request.key}"` : `'${request.key.replace(/'/g, "''")}'`;
      db.exec(`PRAGMA key = ${literal}`);
    }
    if (request.compat)
      db.exec(`PRAGMA cipher_compatibility = ${request.compat}`);
    answer = { rows: request.sqls.map((sql) => db.prepare(sql).all().map((row) => Object.values(row))) };
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  try {
    if (db)
      db.close();
  } catch (e) {
    // a failed open leaves nothing to close
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
