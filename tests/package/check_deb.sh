#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack, checks its control
# fields, its files and its dependencies, unpacks it into a staging root
# (dpkg-deb -x, as dpkg would install it under /) and runs the tool from
# there: usage and messages (which the manual page must quote exactly), and
# an encrypt, re-key and decrypt round trip with the staged plug-in.
#
#   check_deb.sh <build dir> <version> <plug-in directory under /usr> <sqlite3>
#                <translations directory under /usr>
set -euo pipefail
build=$1 version=$2 plugindir=$3 sqlite3=$4 translationsdir=$5

fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
for tool in cpack dpkg-deb dpkg-shlibdeps readelf groff "$sqlite3"; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (see scripts/debian-packages.txt)"
done
[[ $plugindir != /* ]] || fail "the plug-in directory '$plugindir' is absolute: a package needs it under the prefix"
[[ $translationsdir != /* ]] || fail "the translations directory '$translationsdir' is absolute"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- the package ---------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ ${deb##*/} == "tarneltool_${version}_${arch}.deb" ]] || fail "package file named ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tarneltool ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), the project's is $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "no Maintainer or Description"
depends=$(field Depends)

# Exactly these files, all under /usr (directories aside).
expected=(
  "./usr/bin/tarnelTool"
  "./usr/$plugindir/libsqlitecipher.so"
  "./usr/share/doc/tarneltool/copyright"
  "./usr/share/man/man1/tarnelTool.1.gz"
  "./usr/$translationsdir/sqlitecipher_zh_CN.qm"
)
got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ $got == "$want" ]] || fail "the package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

root=$work/root
dpkg-deb -x "$deb" "$root"
tool=$root/usr/bin/tarnelTool
plugin=$root/usr/$plugindir/libsqlitecipher.so
[[ -x $tool ]] || fail "the staged tool is not executable"
cmp -s "$root/usr/share/doc/tarneltool/copyright" "$(dirname "$0")/../../LICENSE" || fail "copyright is not the LICENSE"
cmp -s "$root/usr/$translationsdir/sqlitecipher_zh_CN.qm" "$build/translations/sqlitecipher_zh_CN.qm" \
  || fail "the package's translation is not the build's"

# Every library the tool and the plug-in need comes from a package named in
# Depends, and neither looks into the build tree for libraries.
# (Whole outputs are read before they are searched: a reader that stops
# early would fail the pipeline under pipefail.)
libraries=$(ldconfig -p)
for elf in "$tool" "$plugin"; do
  dynamic=$(readelf -d "$elf")
  ! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "${elf#$root} carries a run path: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
  for lib in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
    path=$(awk -v lib="$lib" '$1 == lib && /x86-64/ && !found { print $NF; found = 1 }' <<<"$libraries")
    [[ -n $path ]] || path=$(awk -v lib="$lib" '$1 == lib && !found { print $NF; found = 1 }' <<<"$libraries")
    [[ -n $path ]] || fail "${elf#$root} needs $lib, which this system does not have"
    owner=""
    for candidate in "$path" "${path#/usr}" "/usr$path" "$(readlink -f "$path")"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' || true)
      [[ -z $owner ]] || break
    done
    [[ -n $owner ]] || fail "no package owns $path (needed by ${elf#$root})"
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "${elf#$root} needs $lib from $owner, which Depends does not name: $depends"
  done
done

# --- the staged tool -----------------------------------------------------
# run <expected status> <arguments...>: runs the staged tool; stderr in $err.
run() {
  local want=$1 status=0
  shift
  "$tool" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  err=$(cat "$work/stderr")
  [[ ! -s $work/stdout ]] || fail "tarnelTool $* wrote to standard output: $(cat "$work/stdout")"
  ((status == want)) || fail "tarnelTool $* exited with $status, expected $want; stderr: $err"
}

usage='用法:
  tarnelTool encrypt <db绝对路径> <密码>
  tarnelTool decrypt <db绝对路径> <密码>
  tarnelTool mod_psd <db绝对路径> <旧密码> <新密码>

退出码: 0 成功, 非 0 失败
依赖: 同目录下 sqldrivers/libsqlitecipher.so'
run 1
[[ $err == "缺少命令"$'\n'"$usage" ]] || fail "without arguments, stderr: $err"

# The driver is found where the package put it: Qt's plug-in directory, which
# for the staged root is named through QT_PLUGIN_PATH.
export QT_PLUGIN_PATH=$root/usr/${plugindir%/sqldrivers}

db=$work/notes.db
"$sqlite3" "$db" "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('第一条'), ('second');"
rows() { "$sqlite3" "$db" "SELECT id, body FROM notes ORDER BY id" 2>&1; }
original=$(rows)

QT_DEBUG_PLUGINS=1 run 0 encrypt "$db" "pass 'one'"
grep -qF "\"$plugin\" loaded library" <<<"$err" || fail "encrypt did not load the staged plug-in $plugin: $err"
[[ $(head -c 15 "$db") != "SQLite format 3" ]] || fail "the file is still plain after encrypt"
! "$sqlite3" "$db" "SELECT count(*) FROM notes" >/dev/null 2>&1 || fail "sqlite3 reads the encrypted file"

run 0 mod_psd "$db" "pass 'one'" "口令二"
[[ -z $err ]] || fail "mod_psd wrote: $err"
run 1 decrypt "$db" "pass 'one'"
[[ $err == "操作失败: "* ]] || fail "decrypt with the old password: $err"
run 0 decrypt "$db" "口令二"
[[ -z $err ]] || fail "decrypt wrote: $err"
[[ $(rows) == "$original" ]] || fail "after the round trip the rows are: $(rows)"

# --- the manual page -----------------------------------------------------
# It renders without warnings and quotes the usage text and each message's
# fixed part as the staged tool writes them.
man=$work/tarnelTool.txt
gzip -dc "$root/usr/share/man/man1/tarnelTool.1.gz" >"$work/tarnelTool.1"
groff -k -man -Tutf8 -ww -z "$work/tarnelTool.1" 2>"$work/groff.log" || true
[[ ! -s $work/groff.log ]] || fail "the manual page has warnings: $(cat "$work/groff.log")"
groff -k -man -Tutf8 -rLL=300n "$work/tarnelTool.1" 2>/dev/null | sed 's/.\x08//g' >"$man"
grep -qF "tarnelTool $version" "$man" || fail "the manual page does not name version $version"

while IFS= read -r line; do
  [[ -z $line ]] || grep -qF -- "$line" "$man" || fail "the manual page lacks the usage line '$line'"
done <<<"$usage"

missing=$work/missing.db
: >"$work/empty.db"
"$sqlite3" "$work/plain.db" "CREATE TABLE t(x)"
messages=()
first() { messages+=("${err%%$'\n'*}"); }
run 1 bogus;                                      first # 未知命令: bogus
run 1 operation;                                  first
run 1 encrypt "$missing" pw;                      first # 数据库文件不存在: <path>
run 1 encrypt "$work/plain.db" "";                first
run 1 mod_psd "$work/plain.db" pw "";             first
run 1 decrypt "$work/plain.db" pw;                first # 操作失败: <driver's text>
run 1 mod_psd "$work/plain.db" pw new;            first # 改密码失败: <driver's text>
for message in "${messages[@]}"; do
  fixed=$message
  [[ $message == *": "* ]] && fixed="${message%%: *}: "
  grep -qF -- "$fixed" "$man" || fail "the manual page does not quote '$fixed' (the tool wrote '$message')"
done

echo "ok: ${deb##*/} (Depends: $depends)"
