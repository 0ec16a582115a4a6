# Sourced by the toolchain scripts (windows-toolchain.sh, qt68-toolchain.sh,
# qt611-toolchain.sh) and the builds on them: where the caches live, the
# Linux qtbase build, Linguist's tools, and Debian source packages fetched through a
# private deb-src list and private apt state (lists, cache), so that nothing
# of the system's apt configuration or state is touched.
#
# toolchain_cache_root OVERRIDE NAME: the folder of a toolchain's cache:
# OVERRIDE when set, else ${XDG_CACHE_HOME:-$HOME/.cache}/NAME (or
# /var/cache/NAME without a home).
#
# linux_qtbase_build SRC BUILD PREFIX JOBS: configures, builds and installs
# the qtbase sources SRC in BUILD into PREFIX as the Linux Qt toolchains
# (qt68-toolchain.sh, qt611-toolchain.sh) want them.
#
# The mirror is the system's own: the Debian archive entries of
# /etc/apt/sources.list and /etc/apt/sources.list.d/*.{sources,list}, turned
# into deb-src entries. A suite other than the system's release (for example
# trixie on bookworm) is asked for by replacing the release's code name in
# the suite names (bookworm-security becomes trixie-security).
#
# Use: debian_source_init APT_DIR [SUITE]; then
#      debian_fetch_source PACKAGE VERSION-PREFIX DEST
# The caller defines log() and may read $debian_fetched afterwards.

toolchain_cache_root() {
  if [ -n "$1" ]; then
    echo "$1"
  elif [ -n "${XDG_CACHE_HOME:-}" ] || [ -n "${HOME:-}" ]; then
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/$2"
  else
    echo "/var/cache/$2"
  fi
}

# toolchain_claim TOP: takes the lock of the cache folder TOP (held until
# the script ends); false when the folder is complete, by an earlier run or
# by one that held the lock meanwhile.
toolchain_claim() {
  [ -f "$1/.complete" ] && return 1
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
  [ ! -f "$1/.complete" ]
}

# Removes the build tree $1 when it was configured against a Qt other than
# the one at prefix $2: CMake keeps the Qt it first found (Qt6_DIR, and the
# toolchain file of a cross build), whatever a later configure names.
reset_tree_for_qt() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -qF "Qt6_DIR:PATH=$2/" "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}

# The CMake folder of Debian 12's Qt LinguistTools (qt6-tools-dev), which
# builds made on a Qt without Linguist's tools (Qt 6.8 here) use.
linguist_tools_dir() {
  dirname "$(dpkg -L qt6-tools-dev | grep -m1 '/cmake/Qt6LinguistTools/Qt6LinguistToolsConfig.cmake$')"
}

debian_source_apt_dir=
debian_source_suite=
debian_source_ready=
debian_fetched=
debian_apt_opts=()

debian_source_init() {
  debian_source_apt_dir=$1
  debian_source_suite=${2:-}
  debian_source_ready=
  debian_apt_opts=(-o Dir::Etc::SourceList=/dev/null
                   -o "Dir::Etc::SourceParts=$debian_source_apt_dir/sources.list.d"
                   -o "Dir::State::Lists=$debian_source_apt_dir/lists"
                   -o "Dir::Cache=$debian_source_apt_dir/cache"
                   -o APT::Sandbox::User=root -o Acquire::Retries=3)
}

# The system's release code name, from os-release.
debian_system_codename() {
  local c
  c=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ -n "$c" ] || { log "cannot tell the system's Debian release from /etc/os-release"; return 1; }
  echo "$c"
}

debian_source_prepare() {
  [ -n "$debian_source_ready" ] && return
  local d=$debian_source_apt_dir from to
  from=$(debian_system_codename)
  to=${debian_source_suite:-$from}
  rm -rf "$d"
  mkdir -p "$d/sources.list.d" "$d/lists/partial" "$d/cache/archives/partial"
  local n=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -qiE '^URIs:.*debian' "$f" || continue
    n=$((n + 1))
    # deb822 stanzas: the type becomes deb-src, the suites are renamed.
    awk -v from="$from" -v to="$to" '
      /^#/ { next }
      /^Types:/ { print "Types: deb-src"; next }
      /^Suites:/ {
        out = "Suites:"
        for (i = 2; i <= NF; i++) {
          s = $i
          if (s == from || index(s, from "-") == 1) s = to substr(s, length(from) + 1)
          out = out " " s
        }
        print out; next
      }
      { print }' "$f" > "$d/sources.list.d/src$n.sources"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    # One-line entries: "deb [options] URI SUITE COMPONENTS…".
    awk -v from="$from" -v to="$to" '
      $1 != "deb" || $0 !~ /debian/ { next }
      {
        i = 2
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        s = $(i + 1)
        if (s == from || index(s, from "-") == 1) $(i + 1) = to substr(s, length(from) + 1)
        $1 = "deb-src"; print
      }' "$f" > "$d/sources.list.d/src$n.list"
  done
  if ! grep -qs . "$d"/sources.list.d/*; then
    log "no Debian archive in the system's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d)"
    return 1
  fi
  log "fetching Debian's source indexes (${to})"
  apt-get "${debian_apt_opts[@]}" -qq update >&2
  debian_source_ready=1
}

# Unpacks (with Debian's patches) into DEST the newest version of PACKAGE
# starting with VERSION-PREFIX whose files the mirror has.
debian_fetch_source() {
  local pkg=$1 want=$2 dest=$3 v dl versions
  debian_source_prepare
  dl=$dest.download
  versions=$(apt-cache "${debian_apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' |
             grep -F -- "$want" | sort -u -r -V)
  [ -n "$versions" ] || { log "no source of $pkg $want in the archive"; return 1; }
  for v in $versions; do
    rm -rf "$dl" && mkdir -p "$dl"
    log "downloading source $pkg $v"
    if (cd "$dl" && apt-get "${debian_apt_opts[@]}" -qq source --download-only "$pkg=$v" >&2); then
      rm -rf "$dest"
      (cd "$dl" && dpkg-source -x ./*.dsc "$dest" >&2)
      debian_fetched="$pkg $v"
      rm -rf "$dl"
      return 0
    fi
    log "$pkg $v is not complete on the mirror, trying an older version"
  done
  return 1
}

# qtbase Core, Sql with its SQLite driver (QSQLITE, over the system's SQLite
# library) and Test as shared libraries, with the host tools (moc, rcc, …);
# no Gui, Widgets, Network or D-Bus, no tests or examples.
linux_qtbase_build() {
  local s=$1 b=$2 out=$3 jobs=$4
  cmake -S "$s" -B "$b" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_TESTS=OFF -DQT_BUILD_EXAMPLES=OFF \
    -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_icu=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_glib=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_sql=ON -DFEATURE_testlib=ON \
    -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF \
    -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF >&2
  cmake --build "$b" --parallel "$jobs" >&2
  cmake --install "$b" >&2
}
