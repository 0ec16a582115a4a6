#!/usr/bin/env bash
# Builds the libraries the Windows x86-64 build links against, from Debian's
# source packages, with Debian's mingw-w64 cross compilers (posix threads):
#   - SQLite 3.40.1 (the system library's version), the amalgamation compiled
#     with the options of Debian's packaging, as a static library;
#   - OpenSSL 3.0 libcrypto, static;
#   - Qt 6.8.2 qtbase Core, Sql and Test as DLLs, from Debian 13's (trixie)
#     qt6-base, built with the host tools of the Linux Qt 6.8.2 of
#     scripts/qt68-toolchain.sh, and Qt's Chinese translation of qtbase
#     (qtbase_zh_CN.qm, the one that Linux Qt has: a .qm is the same file on
#     every platform);
#   - the licence texts the Windows folder ships with these: Qt's, OpenSSL's
#     and the MinGW runtime's (each part's licenses/ folder).
# Everything lands in a fixed cache folder outside the clone, keyed by a
# version stamp, and is reused when present; each part is rebuilt only when
# its stamp is missing. Prints the toolchain folder on standard output (all
# other output goes to standard error).
#
# Sources come from Debian's archive (the mirror of the system's own apt
# sources; Debian 12's, Qt's from Debian 13) through a private deb-src list and apt state under the cache
# folder; the system's apt configuration is not touched.
#
# Environment: TARNEL_WINDOWS_CACHE overrides the cache folder (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarnel-windows); JOBS the parallelism.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/toolchain-lib.sh"

# Bump the revision when the recipe changes: a new key means a fresh build.
sqlite_version=3.40.1
qt_version=6.8.2
qt_suite=trixie
openssl_series=3.0
stamp="sqlite-${sqlite_version}_openssl-${openssl_series}_qt-${qt_version}_mingw-posix_r3"

cache_root=$(toolchain_cache_root "${TARNEL_WINDOWS_CACHE:-}" tarnel-windows)
top=$cache_root/$stamp
jobs=${JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32

log() { echo "windows-toolchain: $*" >&2; }

# The packages are checked every time: the build and the tests need them
# even when the libraries are cached.
"$here/install-deps.sh" "$here/debian-packages.txt" "$here/windows-packages.txt" >&2
if ! toolchain_claim "$top"; then
  echo "$top"
  exit 0
fi

src=$top/src
mkdir -p "$src"

# --- the CMake toolchain file: Qt records its path, so it lives here for good
cat > "$top/mingw-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_AR ${triplet}-gcc-ar-posix)
set(CMAKE_RANLIB ${triplet}-gcc-ranlib-posix)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} "$top/sqlite" "$top/openssl")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
EOF

# --- Debian source packages through a private deb-src list ----------------
# (one apt state for the system's release, one for Qt's)
apt_dir=$top/apt
apt_qt_dir=$top/apt-$qt_suite
debian_source_init "$apt_dir"

# --- SQLite ----------------------------------------------------------------
build_sqlite() {
  local s=$src/sqlite3 out=$top/sqlite
  debian_fetch_source sqlite3 "$sqlite_version-" "$s"
  # Debian's compile options: the -D flags of debian/rules, plus what its
  # configure switches (threadsafe, load-extension, json, fts4, fts5) and
  # configure's defaults (math functions, isnan) add.
  local defs
  defs=$(grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[^[:space:]\\]*\)\?' "$s/debian/rules" | sort -u | tr '\n' ' ')
  defs="$defs -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_MATH_FUNCTIONS -DHAVE_ISNAN=1"
  echo "$defs" > "$s.defines"
  log "SQLite amalgamation"
  (cd "$s" && ./configure --with-tcl=/usr/lib/x86_64-linux-gnu/tcl8.6 >/dev/null && make -s sqlite3.c >&2)
  rm -rf "$out" && mkdir -p "$out/include" "$out/lib"
  # shellcheck disable=SC2086
  ${triplet}-gcc-posix -O2 -fno-strict-aliasing $defs -c "$s/sqlite3.c" -o "$s/sqlite3.o"
  ${triplet}-gcc-ar-posix rcs "$out/lib/libsqlite3.a" "$s/sqlite3.o"
  cp "$s/sqlite3.h" "$s/sqlite3ext.h" "$out/include/"
  cp "$s.defines" "$out/compile-options.txt"
  echo "$debian_fetched" > "$out/debian-source"
  touch "$out/.done"
}

# --- OpenSSL libcrypto -------------------------------------------------------
build_openssl() {
  local s=$src/openssl out=$top/openssl
  debian_fetch_source openssl "$openssl_series." "$s"
  log "OpenSSL libcrypto"
  (cd "$s" &&
   ./Configure mingw64 --cross-compile-prefix=${triplet}- CC=gcc-posix AR=gcc-ar-posix \
     RANLIB=gcc-ranlib-posix no-shared no-tests no-module no-legacy no-engine no-dso \
     --prefix="$out" --libdir=lib >&2 &&
   make -s -j"$jobs" build_generated >&2 &&
   make -s -j"$jobs" libcrypto.a >&2)
  rm -rf "$out" && mkdir -p "$out/include" "$out/lib"
  cp -r "$s/include/openssl" "$out/include/"
  cp "$s/libcrypto.a" "$out/lib/"
  mkdir -p "$out/licenses" && cp "$s/LICENSE.txt" "$out/licenses/OpenSSL.txt"
  echo "$debian_fetched" > "$out/debian-source"
  touch "$out/.done"
}

# --- Qt qtbase -------------------------------------------------------------
build_qt() {
  local s=$src/qtbase out=$top/qt b=$src/qtbase-build host
  debian_source_init "$apt_qt_dir" "$qt_suite"
  debian_fetch_source qt6-base "$qt_version+" "$s"
  host=$("$here/qt68-toolchain.sh")
  log "Qt $qt_version qtbase (Core, Sql, Test)"
  # Without the hardening flags Qt 6.8 turns on where the compiler takes
  # them, as Qt 6.4 was built: under -fcf-protection (Intel CET) mingw-w64's
  # GCC 12 fails with an internal error on SEH unwind data, the
  # -fstack-protector-strong checks need a libssp that Debian 12's
  # mingw-w64 runtime does not link in by itself, and Windows probes the
  # stack itself (-fstack-clash-protection).
  rm -rf "$b" "$out"
  cmake -S "$s" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" \
    -DQT_HOST_PATH="$host" -DQT_HOST_PATH_CMAKE_DIR="$host/lib/cmake" \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF \
    -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_icu=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_glib=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_intelcet=OFF -DFEATURE_stack_clash_protection=OFF -DFEATURE_stack_protector=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_sql=ON -DFEATURE_testlib=ON \
    -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DSQLite3_INCLUDE_DIR="$top/sqlite/include" -DSQLite3_LIBRARY="$top/sqlite/lib/libsqlite3.a" \
    -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF \
    -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF >&2
  cmake --build "$b" --parallel "$jobs" >&2
  cmake --install "$b" >&2
  # Qt's licence texts as its source has them (LGPL 3 with the GPL 3 it
  # builds on), under either layout Qt has used.
  mkdir -p "$out/licenses"
  local f
  for f in "$s"/LICENSE.LGPL3 "$s"/LICENSES/LGPL-3.0-only.txt "$s"/LICENSE.GPL3 "$s"/LICENSES/GPL-3.0-only.txt; do
    [ -f "$f" ] || continue
    case $f in *LGPL*) cp "$f" "$out/licenses/Qt-LGPL-3.0.txt" ;; *) cp "$f" "$out/licenses/Qt-GPL-3.0.txt" ;; esac
  done
  [ -f "$out/licenses/Qt-LGPL-3.0.txt" ] && [ -f "$out/licenses/Qt-GPL-3.0.txt" ] ||
    { log "no LGPL 3 or GPL 3 text in Qt's source"; return 1; }
  echo "$debian_fetched" > "$out/debian-source"
  touch "$out/.done"
}

# --- Qt's Chinese translation of qtbase ------------------------------------
# The Linux Qt 6.8.2's, built from Debian's qt6-translations source of this
# Qt version.
build_qt_translation() {
  local out=$top/qt/translations host
  host=$("$here/qt68-toolchain.sh")
  mkdir -p "$out"
  cp "$host/translations/qtbase_zh_CN.qm" "$out/"
  cp "$host/translations/debian-source" "$out/debian-source"
  touch "$out/.done"
}

[ -f "$top/sqlite/.done" ] || build_sqlite
[ -f "$top/openssl/.done" ] || build_openssl
[ -f "$top/qt/.done" ] || build_qt
[ -f "$top/qt/translations/.done" ] || build_qt_translation

# What the build needs at run time: the mingw runtime DLLs.
rt=$top/runtime
rm -rf "$rt" && mkdir -p "$rt"
gcc_dir=$(dirname "$(${triplet}-gcc-posix -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
  cp "$gcc_dir/$dll" "$rt/"
done
cp "/usr/${triplet}/lib/libwinpthread-1.dll" "$rt/"
# Their licences: Debian's copyright files of the packages they come from
# (GCC's with its runtime library exception, which names the GPL 3 beside
# it, and mingw-w64's).
mkdir -p "$rt/licenses"
cp "/usr/share/doc/gcc-mingw-w64-base/copyright" "$rt/licenses/MinGW-gcc-runtime.txt"
cp /usr/share/common-licenses/GPL-3 "$rt/licenses/MinGW-GPL-3.0.txt"
cp "/usr/share/doc/mingw-w64-x86-64-dev/copyright" "$rt/licenses/MinGW-w64.txt"

rm -rf "$src" "$apt_dir" "$apt_qt_dir"
{
  echo "stamp=$stamp"
  cat "$top/sqlite/debian-source" "$top/openssl/debian-source" "$top/qt/debian-source" \
    "$top/qt/translations/debian-source"
  date -u +built=%Y-%m-%dT%H:%M:%SZ
} > "$top/.complete"
log "ready in $top"
echo "$top"
