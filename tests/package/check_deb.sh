#!/usr/bin/env bash
# Builds the Debian packages of a build tree with cpack: the plug-in's
# (libqt6sql6-sqlitecipher, as Debian packages Qt's own SQL drivers) and the
# tool's (tarneltool, which depends on it). Checks their control fields,
# files and dependencies, runs lintian --pedantic on both, unpacks them into
# a staging root (dpkg-deb -x, as dpkg would install them under /) and runs
# the tool from there: usage and messages (which the manual page must quote
# exactly), and an encrypt, re-key and decrypt round trip with the staged
# plug-in.
#
#   check_deb.sh <build dir> <version> <plug-in directory under /usr> <sqlite3>
#                <translations directory under /usr> <oldest SQLite the engine runs on>
set -euo pipefail
build=$1 version=$2 plugindir=$3 sqlite3=$4 translationsdir=$5 minsqlite=$6
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
for tool in cpack dpkg-deb dpkg-shlibdeps readelf groff lintian "$sqlite3"; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (see scripts/debian-packages.txt)"
done
[[ $plugindir != /* ]] || fail "the plug-in directory '$plugindir' is absolute: a package needs it under the prefix"
[[ $translationsdir != /* ]] || fail "the translations directory '$translationsdir' is absolute"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- the packages --------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
plugin_deb=$work/out/libqt6sql6-sqlitecipher_${version}_${arch}.deb
tool_deb=$work/out/tarneltool_${version}_${arch}.deb
made=$(cd "$work/out" && ls ./*.deb | sort)
[[ $made == "$(printf './%s\n' "${plugin_deb##*/}" "${tool_deb##*/}" | sort)" ]] ||
  fail "cpack made:"$'\n'"$made"

field() { dpkg-deb -f "$1" "$2"; }
# Each package's fields: name, version, architecture, section, an e-mail
# address in Maintainer, a Homepage, and Depends naming no package twice.
maintainer=$(field "$tool_deb" Maintainer)
for deb in "$plugin_deb" "$tool_deb"; do
  name=${deb##*/}
  name=${name%%_*}
  [[ $(field "$deb" Package) == "$name" ]] || fail "Package: $(field "$deb" Package) in ${deb##*/}"
  [[ $(field "$deb" Version) == "$version" ]] || fail "Version: $(field "$deb" Version), the project's is $version"
  [[ $(field "$deb" Architecture) == "$arch" ]] || fail "$name: Architecture: $(field "$deb" Architecture)"
  [[ $(field "$deb" Maintainer) =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "$name: Maintainer: $(field "$deb" Maintainer)"
  [[ $(field "$deb" Maintainer) == "$maintainer" ]] || fail "$name: Maintainer: $(field "$deb" Maintainer), the tool's: $maintainer"
  [[ $(field "$deb" Homepage) =~ ^https://[^\ ]+$ ]] || fail "$name: Homepage: $(field "$deb" Homepage)"
  [[ -n $(field "$deb" Description) ]] || fail "$name: no Description"
  twice=$(field "$deb" Depends | tr ',' '\n' | awk '{ print $1 }' | sort | uniq -d)
  [[ -z $twice ]] || fail "$name: Depends names $twice more than once: $(field "$deb" Depends)"
done
[[ $(field "$plugin_deb" Section) == libs && $(field "$plugin_deb" Multi-Arch) == same ]] ||
  fail "the plug-in's package: Section $(field "$plugin_deb" Section), Multi-Arch $(field "$plugin_deb" Multi-Arch)"
[[ $(field "$tool_deb" Multi-Arch) == no ]] || fail "the tool's package is Multi-Arch: $(field "$tool_deb" Multi-Arch)"
[[ ", $(field "$tool_deb" Depends)," == *", libqt6sql6-sqlitecipher (= $version),"* ]] ||
  fail "the tool's package does not depend on its plug-in's: $(field "$tool_deb" Depends)"
[[ ", $(field "$plugin_deb" Depends)," == *", libsqlite3-0 (>= $minsqlite),"* ]] ||
  fail "the plug-in's package does not need SQLite $minsqlite: $(field "$plugin_deb" Depends)"

# lintian, with every tag it has (pedantic and informational ones too).
status=0
lintian --pedantic --display-info --display-experimental "$plugin_deb" "$tool_deb" >"$work/lintian.log" 2>&1 || status=$?
tags=$(grep -E '^[A-Z]: ' "$work/lintian.log" || true)
[[ -z $tags ]] || fail "lintian:"$'\n'"$tags"
((status == 0)) || fail "lintian exited with $status: $(cat "$work/lintian.log")"

# Exactly these files, all under /usr (directories aside).
files() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
expect() { printf '%s\n' "$@" | sort; }
got=$(files "$plugin_deb")
want=$(expect "./usr/$plugindir/libsqlitecipher.so" "./usr/$translationsdir/sqlitecipher_zh_CN.qm" \
  ./usr/share/doc/libqt6sql6-sqlitecipher/copyright ./usr/share/doc/libqt6sql6-sqlitecipher/changelog.gz)
[[ $got == "$want" ]] || fail "the plug-in's package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
got=$(files "$tool_deb")
want=$(expect ./usr/bin/tarnelTool ./usr/share/man/man1/tarnelTool.1.gz \
  ./usr/share/doc/tarneltool/copyright ./usr/share/doc/tarneltool/changelog.gz)
[[ $got == "$want" ]] || fail "the tool's package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

root=$work/root
dpkg-deb -x "$plugin_deb" "$root"
dpkg-deb -x "$tool_deb" "$root"
tool=$root/usr/bin/tarnelTool
plugin=$root/usr/$plugindir/libsqlitecipher.so
[[ -x $tool ]] || fail "the staged tool is not executable"
cmp -s "$root/usr/$translationsdir/sqlitecipher_zh_CN.qm" "$build/translations/sqlitecipher_zh_CN.qm" \
  || fail "the package's translation is not the build's"
# The copyright files: Debian's machine-readable form, with the LICENSE's
# text; the changelogs: the newest entry is this version's. Both name the
# packages' maintainer, the changelog in every entry.
for package in tarneltool libqt6sql6-sqlitecipher; do
  copyright=$root/usr/share/doc/$package/copyright
  [[ $(head -1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "$package's copyright is not in the machine-readable form: $(head -1 "$copyright")"
  licence=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
  [[ $licence == "$(tail -n +5 "$here/../../LICENSE")" ]] || fail "$package's copyright does not hold the LICENSE's text"
  grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' "$here/../../LICENSE")" "$copyright" ||
    fail "$package's copyright does not name the LICENSE's holder"
  grep -qxF "Upstream-Contact: $maintainer" "$copyright" || fail "$package's copyright does not name $maintainer"
  changelog=$(gzip -dc "$root/usr/share/doc/$package/changelog.gz")
  [[ ${changelog%%$'\n'*} == "tarneltool ($version) "* ]] || fail "$package's changelog starts with: ${changelog%%$'\n'*}"
  others=$(sed -n 's/^ -- \(.*\)  .*$/\1/p' <<<"$changelog" | grep -vxF -- "$maintainer" || true)
  [[ -z $others && $changelog == *$'\n'" -- $maintainer  "* ]] ||
    fail "$package's changelog is signed by others than $maintainer: $others"
done

# Both binaries carry the hardening lintian looks for, and every library
# each needs comes from a package named in its own package's Depends;
# neither looks into the build tree for libraries.
# (Whole outputs are read before they are searched: a reader that stops
# early would fail the pipeline under pipefail.)
libraries=$(ldconfig -p)
for elf in "$tool" "$plugin"; do
  case $elf in "$tool") depends=$(field "$tool_deb" Depends) ;; *) depends=$(field "$plugin_deb" Depends) ;; esac
  dynamic=$(readelf -d "$elf")
  ! grep -qE 'RPATH|RUNPATH' <<<"$dynamic" || fail "${elf#$root} carries a run path: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "${elf#$root} is not linked with -z now"
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -qE '__[a-z_]+_chk' <<<"$symbols" || fail "${elf#$root} calls no fortified function"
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

echo "ok: ${plugin_deb##*/} (Depends: $(field "$plugin_deb" Depends))"
echo "ok: ${tool_deb##*/} (Depends: $(field "$tool_deb" Depends))"
