#!/usr/bin/env bash
# Files cross between the Windows build (run under wine) and Linux: what the
# Windows engine and tool write, the reference engine reads on Linux; what
# the reference engine writes, the Windows tool re-keys and decrypts, and
# Linux's sqlite3 shell reads the result. The tool runs from the shipped zip,
# unpacked, with nothing else on wine's path: a missing DLL shows here.
#
#   windows_crosscheck.sh WINE_RUN TNSQL_EXE ZIP ORACLE
#
# WINE_RUN runs a Windows program of the build (its DLLs on the path);
# ORACLE is oracle.cjs where the reference engine's package is installed. Run in
# a zh_CN.UTF-8 locale: wine then runs programs in code page 936, and the
# tool's texts are expected as GBK with CRLF.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine_run=$1
tnsql_exe=$2
zip=$3
oracle=$4

case ${LC_ALL:-${LANG:-}} in
  zh_CN.UTF-8 | zh_CN.utf8) ;;
  *) echo "run in a zh_CN.UTF-8 locale (wine's code page 936)" >&2; exit 1 ;;
esac
[ -f "$zip" ] || { echo "no $zip: build it with scripts/build-windows.sh" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS   : $*"; }
fail() { failed=$((failed + 1)); echo "FAIL!  : $*"; }
# check NAME EXPECTED ACTUAL
check() {
  if [ "$2" == "$3" ]; then
    pass "$1"
  else
    fail "$1"
    printf '   expected: %q\n   actual:   %q\n' "$2" "$3"
  fi
}
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

unzip -q "$zip" -d "$scratch/unpacked"
folder=$(echo "$scratch"/unpacked/*)
# The tool from the unpacked folder; wine's path holds only Windows' own
# folders, so the tool must find its DLLs and sqldrivers/ beside itself.
tool() {
  env -u WINEPATH WINEDEBUG=-all WINEQT_FORCE_STDERR_LOGGING=1 \
    /usr/lib/wine/wine64 "$(winpath "$folder/tarnelTool.exe")" "$@"
}
tnsql() { "$wine_run" "$tnsql_exe" "$@"; }

# --- the folder --------------------------------------------------------------
# Exactly what windeployqt would lay out for the program, with the licences
# of what it holds.
check "the folder holds" "$(printf '%s\n' Qt6Core.dll Qt6Sql.dll libgcc_s_seh-1.dll libstdc++-6.dll \
    libwinpthread-1.dll licenses/MinGW-GPL-3.0.txt licenses/MinGW-gcc-runtime.txt licenses/MinGW-w64.txt \
    licenses/OpenSSL.txt licenses/Qt-GPL-3.0.txt licenses/Qt-LGPL-3.0.txt licenses/tarnelTool.txt \
    sqldrivers/sqlitecipher.dll tarnelTool.exe translations/qtbase_zh_CN.qm translations/sqlitecipher_zh_CN.qm |
    LC_ALL=C sort)" "$(cd "$folder" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
check "licenses/tarnelTool.txt is the LICENSE" "" "$(cmp "$here/../../LICENSE" "$folder/licenses/tarnelTool.txt" 2>&1)"
for row in "Qt-LGPL-3.0.txt|GNU LESSER GENERAL PUBLIC LICENSE" "Qt-GPL-3.0.txt|GNU GENERAL PUBLIC LICENSE" \
           "OpenSSL.txt|Apache License" "MinGW-gcc-runtime.txt|GCC RUNTIME LIBRARY EXCEPTION" \
           "MinGW-GPL-3.0.txt|GNU GENERAL PUBLIC LICENSE" "MinGW-w64.txt|mingw-w64"; do
  IFS='|' read -r file words <<<"$row"
  check "licenses/$file is the text of its licence" 1 "$(grep -c -m1 -F "$words" "$folder/licenses/$file")"
done
# Qt's own catalogue: it translates the text the driver shares with Qt's
# SQLite driver, so a program loading both shows it in Chinese.
/usr/lib/qt6/bin/lconvert -i "$folder/translations/qtbase_zh_CN.qm" -o "$scratch/qtbase.ts"
check "qtbase_zh_CN.qm translates QSQLiteDriver's 'Error opening database'" "打开数据库时出错" \
  "$(grep -A1 -F '<source>Error opening database</source>' "$scratch/qtbase.ts" |
     sed -n 's|.*<translation>\(.*\)</translation>.*|\1|p' | grep -m1 -F '打开数据库时出错')"

ref() { node "$oracle" --arrays "$@"; }
# A line of the tool's standard error: code page 936 and text-mode CRLF.
expect_line() { printf '%s\r\n' "$1" | iconv -f UTF-8 -t CP936; }
hex() { od -An -tx1 | tr -d ' \n'; }

# One statement a text, as the reference engine's script takes them.
stmts=("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)"
       "INSERT INTO t VALUES (1, 'plain', x'00ff'), (2, '密码 ünï ''q''', randomblob(3000)), (5, NULL, zeroblob(9000))"
       "WITH RECURSIVE c(n) AS (SELECT 10 UNION ALL SELECT n + 1 FROM c WHERE n < 400) INSERT INTO t SELECT n, 'row ' || n, randomblob(n) FROM c"
       "CREATE INDEX tn ON t(name)")
content=$(printf '%s; ' "${stmts[@]}")
content=${content%; }
# A digest of every row, the same whatever randomblob() gave.
digest_sql="SELECT count(*) || ':' || sum(id) || ':' || sum(length(data)) || ':' || sum(length(name)) || ':'
  || (SELECT hex(name) FROM t WHERE id = 2) FROM t"
want=$(sqlite3 -batch :memory: "$content; $digest_sql")
[ -n "$want" ] || { echo "no digest of the content" >&2; exit 1; }
ref_digest() { ref "$1" "$2" "$digest_sql" 2>/dev/null | sed -n 's/^\[\["\(.*\)"\]\]$/\1/p'; }
sqlite_digest() { sqlite3 -batch "$1" "$digest_sql" 2>/dev/null; }

# --- the Windows engine writes, the reference engine reads -------------------
raw=$(printf 'ab%.0s' {1..32})
for row in "passphrase|pass 1|" \
           "quote and Chinese in the passphrase|密钥 it's|" \
           "raw key|x'$raw'|" \
           "WAL mode|walpass|PRAGMA journal_mode=WAL; "; do
  IFS='|' read -r name key setup <<<"$row"
  db=$scratch/win-${name// /_}.db
  if ! tnsql -k "$key" "$(winpath "$db")" "$setup$content" >/dev/null; then
    fail "the Windows engine writes ($name)"
    continue
  fi
  check "the reference engine reads what Windows wrote ($name)" "$want" "$(ref_digest "$db" "$key")"
  check "the reference engine's integrity check ($name)" '[]' "$(ref "$db" "$key" 'PRAGMA cipher_integrity_check' 2>&1)"
  if [ -n "$setup" ]; then
    check "journal mode kept ($name)" '[["wal"]]' "$(ref "$db" "$key" 'PRAGMA journal_mode' 2>&1)"
  fi
done

# --- the Windows tool, over the driver, from the zip --------------------------
db=$scratch/plain.db
sqlite3 -batch "$db" "$content"
pw="口令 'x' ;--"
tool encrypt "$(winpath "$db")" "$pw" 2>"$scratch/err"
check "tool encrypt: exit status and standard error" "0:" "$?:$(cat "$scratch/err")"
check "the reference engine reads what the tool encrypted" "$want" "$(ref_digest "$db" "$pw")"
tool mod_psd "$(winpath "$db")" "$pw" "新 pw" 2>"$scratch/err"
check "tool mod_psd: exit status and standard error" "0:" "$?:$(cat "$scratch/err")"
check "the reference engine reads the re-keyed file" "$want" "$(ref_digest "$db" "新 pw")"
check "the old password no longer opens it" "" "$(ref_digest "$db" "$pw")"

# --- the reference engine writes, the Windows tool re-keys and decrypts ------
for row in "rollback journal|" "WAL mode|PRAGMA journal_mode=WAL"; do
  IFS='|' read -r name setup <<<"$row"
  db=$scratch/ref-${name// /_}.db
  args=()
  [ -n "$setup" ] && args+=("$setup")
  if ! ref "$db" "ref key" "${args[@]}" "${stmts[@]}" >/dev/null; then
    fail "the reference engine writes ($name)"
    continue
  fi
  tool mod_psd "$(winpath "$db")" "ref key" "win key" 2>"$scratch/err"
  check "tool re-keys the reference's file ($name)" "0:" "$?:$(cat "$scratch/err")"
  check "the reference engine reads it under the new key ($name)" "$want" "$(ref_digest "$db" "win key")"
  tool decrypt "$(winpath "$db")" "win key" 2>"$scratch/err"
  check "tool decrypts it ($name)" "0:" "$?:$(cat "$scratch/err")"
  check "sqlite3 reads the decrypted file ($name)" "$want" "$(sqlite_digest "$db")"
  check "sqlite3's integrity check ($name)" "ok" "$(sqlite3 -batch "$db" 'PRAGMA integrity_check' 2>&1)"
  if [ -n "$setup" ]; then
    check "journal mode kept ($name)" "wal" "$(sqlite3 -batch "$db" 'PRAGMA journal_mode' 2>&1)"
  fi
  check "nothing left beside it ($name)" "$(basename "$db")" "$(cd "$scratch" && ls -d "$(basename "$db")"*)"
done

# --- refusals and the usage text from the zip, in code page 936 --------------
db=$scratch/refused.db
ref "$db" "right" "CREATE TABLE t(x)" "INSERT INTO t VALUES (1)" >/dev/null
before=$(sha256sum <"$db")
tool decrypt "$(winpath "$db")" "wrong" 2>"$scratch/err"
check "wrong password: exit status" 1 "$?"
check "wrong password: the file is unchanged" "$before" "$(sha256sum <"$db")"
check "wrong password: nothing left beside it" "refused.db" "$(cd "$scratch" && ls -d refused*)"
check "wrong password: 操作失败 in GBK, one CRLF line" "$(expect_line "操作失败: " | head -c 10 | hex):0d0a:1" \
  "$(head -c 10 "$scratch/err" | hex):$(tail -c 2 "$scratch/err" | hex):$(grep -c $'\r$' "$scratch/err")"
tool 2>"$scratch/err" >"$scratch/out"
check "no command: exit status" 1 "$?"
check "no command: standard output empty" "" "$(cat "$scratch/out")"
usage=$({ expect_line "缺少命令"; expect_line "用法:"
          expect_line "  tarnelTool encrypt <db绝对路径> <密码>"
          expect_line "  tarnelTool decrypt <db绝对路径> <密码>"
          expect_line "  tarnelTool mod_psd <db绝对路径> <旧密码> <新密码>"
          expect_line ""; expect_line "退出码: 0 成功, 非 0 失败"
          expect_line "依赖: 同目录下 sqldrivers/sqlitecipher.dll"; } | hex)
check "no command: the usage text names sqldrivers/sqlitecipher.dll, GBK with CRLF" "$usage" "$(hex <"$scratch/err")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
