#!/usr/bin/python3
# A Qt client written elsewhere: PyQt6 (Debian's python3-pyqt6) loads the
# SQLITECIPHER plug-in as any Qt program does, from a sqldrivers/ folder on
# its library path, writes and reads every kind of value in an encrypted
# file, and the reference engine then reads the file. Python's own sqlite3
# module, on the same SQLite library and thread, then finds nothing that a
# failed ATTACH of the driver's connection left for it. A program written
# for SQLCipher (PRAGMA key, a setting, PRAGMA rekey) runs as it is.
#
#   pyqt6_client.py <folder holding sqldrivers/> <node> <oracle.cjs> <work dir>
import json
import os
import sqlite3
import subprocess
import sys

from PyQt6.QtCore import QByteArray, QCoreApplication, QDate, QDateTime, Qt, QTime
from PyQt6.QtSql import QSqlDatabase, QSqlQuery

plugin_parent, node, oracle, work = sys.argv[1:5]
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


app = QCoreApplication(sys.argv)
QCoreApplication.addLibraryPath(plugin_parent)
if "SQLITECIPHER" not in QSqlDatabase.drivers():
    sys.exit("SQLITECIPHER is not among the drivers: " + " ".join(QSqlDatabase.drivers()))

path = os.path.join(work, "pyqt6.db")
if os.path.exists(path):
    os.remove(path)
password = "py 'Qt' 密码"

# name, value bound, what SQLite holds (typeof:quote), what comes back
dt = QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15, 16), Qt.TimeSpec.UTC)
values = [
    ("int", 42, "integer:42", 42),
    ("negative", -7, "integer:-7", -7),
    ("int64", 2**62 + 1, "integer:%d" % (2**62 + 1), 2**62 + 1),
    ("bool", True, "integer:1", 1),
    ("float", 0.1, "real:0.1", 0.1),
    ("text", "中文 'q' \"d\"", "text:'中文 ''q'' \"d\"'", "中文 'q' \"d\""),
    ("empty text", "", "text:''", ""),
    ("bytes", QByteArray(b"\x00\x01\xfe\xff"), "blob:X'0001FEFF'", b"\x00\x01\xfe\xff"),
    ("null", None, "null:NULL", None),
    ("date", QDate(2024, 2, 29), "text:'2024-02-29'", "2024-02-29"),
    ("time", QTime(1, 2, 3, 4), "text:'01:02:03.004'", "01:02:03.004"),
    ("datetime", dt, "text:'2024-02-29T13:14:15.016Z'", "2024-02-29T13:14:15.016Z"),
]

def open_encrypted(name):
    opened = QSqlDatabase.addDatabase("SQLITECIPHER", name)
    opened.setDatabaseName(path)
    opened.setPassword(password)
    if not opened.open():
        sys.exit("open: " + opened.lastError().text())
    return opened


db = open_encrypted("pyqt6")
q = QSqlQuery(db)
if not q.exec("CREATE TABLE v(id INTEGER PRIMARY KEY, name TEXT, value)"):
    sys.exit("create: " + q.lastError().text())
db.transaction()
q.prepare("INSERT INTO v(name, value) VALUES(:name, :value)")
for name, value, _, _ in values:
    q.bindValue(":name", name)
    q.bindValue(":value", value)
    if not q.exec():
        failures.append(f"insert {name}: {q.lastError().text()}")
if not db.commit():
    failures.append("commit: " + db.lastError().text())

q.exec("SELECT name, value, typeof(value) || ':' || quote(value) FROM v ORDER BY id")
rows = 0
for name, _, stored, back in values:
    if not q.next():
        failures.append(f"row {name} missing")
        break
    rows += 1
    check(f"{name} name", q.value(0), name)
    check(f"{name} stored", q.value(2), stored)
    got = q.value(1)
    if back is None:
        check(f"{name} is null", q.isNull(1), True)
    elif isinstance(back, bytes):
        check(f"{name} value", bytes(got), back)
    else:
        check(f"{name} value", got, back)
check("rows", rows, len(values))
check("past the last row", q.next(), False)
q.finish()
del q
db.close()
del db
QSqlDatabase.removeDatabase("pyqt6")

with open(path, "rb") as f:
    check("plain SQLite header", f.read(16) == b"SQLite format 3\x00", False)

# The reference engine reads the file with the same password.
sql = "SELECT name || '=' || typeof(value) || ':' || quote(value) FROM v ORDER BY id"
run = subprocess.run([node, oracle, "--arrays", path, password, sql], capture_output=True, text=True)
if run.returncode != 0:
    failures.append("reference engine: " + run.stderr.strip())
else:
    got = [row[0] for row in json.loads(run.stdout.splitlines()[0])]
    check("reference engine", got, [f"{name}={stored}" for name, _, stored, _ in values])
run = subprocess.run([node, oracle, path, "wrong", "SELECT count(*) FROM v"], capture_output=True, text=True)
check("reference engine, wrong password, refused", run.returncode != 0, True)

# An ATTACH that fails before it opens its file ("database main is already
# in use") leaves no plan for the next connection of the thread: a plain
# sqlite3 connection naming the cipher VFS neither reads the encrypted file
# nor makes one.
db = open_encrypted("failed-attach")
q = QSqlQuery(db)
for key in ("", "KEY ''", "KEY 'k'"):
    attached = q.exec(f"ATTACH '{os.path.join(work, 'other.db')}' AS main {key}")
    check(f"ATTACH ... AS main {key} refused", attached, False)
    for target in (path, os.path.join(work, "fresh.db")):
        try:
            con = sqlite3.connect(f"file:{target}?vfs=tarnel", uri=True)
            try:
                con.execute("SELECT count(*) FROM v" if target == path else "CREATE TABLE t(x)")
                failures.append(f"after ATTACH ... {key}: sqlite3 opened {target} through the cipher VFS")
            finally:
                con.close()
        except sqlite3.Error:
            pass
        if target != path and os.path.exists(target):
            check(f"after ATTACH ... {key}: {target} is empty", os.path.getsize(target), 0)
            os.remove(target)
q.finish()
del q
db.close()
del db
QSqlDatabase.removeDatabase("failed-attach")

# A program written for SQLCipher: opened without a password, keyed by
# PRAGMA key, with a setting before the first access, re-keyed by PRAGMA
# rekey; the reference engine reads the file with the new key.
keyed = os.path.join(work, "pragma-key.db")
if os.path.exists(keyed):
    os.remove(keyed)
db = QSqlDatabase.addDatabase("SQLITECIPHER", "pragma-key")
db.setDatabaseName(keyed)
if not db.open():
    sys.exit("open without a password: " + db.lastError().text())
q = QSqlQuery(db)
for statement in ("PRAGMA key = 'first'", "PRAGMA cipher_compatibility = 3", "CREATE TABLE t(a)",
                  "INSERT INTO t VALUES('keyed by a pragma')", "PRAGMA rekey = 'second'"):
    if not q.exec(statement):
        failures.append(f"{statement}: {q.lastError().text()}")
check("read after the re-key", q.exec("SELECT a FROM t") and q.next() and q.value(0), "keyed by a pragma")
q.finish()
del q
db.close()
del db
QSqlDatabase.removeDatabase("pragma-key")
run = subprocess.run([node, oracle, "--compat", "3", keyed, "second", "SELECT a FROM t"], capture_output=True,
                     text=True)
check("reference engine, PRAGMA key program", run.stdout.strip() if run.returncode == 0 else run.stderr.strip(),
      '[{"a":"keyed by a pragma"}]')

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(values)} values written and read through PyQt6, read back by the reference engine")
