#!/usr/bin/env bash
# Optional, not used by CI: builds Qt 6.11.2 for Linux x86-64 from Debian
# unstable's (sid) qt6-base source, with the recipe of qt68-toolchain.sh
# (qtbase Core, Sql with QSQLITE over the system's SQLite, Test; shared; host
# tools; no Gui, Widgets, Network or D-Bus), to try the project and its
# plug-in against the newest Qt.
#
# Debian unstable's mirror may carry only the upstream tarball of a source
# package (the .dsc and the Debian patches already gone), so only the
# tarball is used: downloaded alone from the mirror's pool and checked
# against the SHA-256 that the suite's Sources index gives (that index is
# verified by apt through the archive's signed InRelease); Debian's patches
# are not applied. Qt's translations are not built (qt6-translations 6.11 is
# not on the mirror): Qt's own texts stay English.
#
# Everything lands in a cache folder outside the clone, keyed by a version
# stamp, and is reused when present. Prints the Qt prefix on standard output
# (all other output goes to standard error).
#
# Environment: TARNEL_QT611_CACHE overrides the cache folder (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarnel-qt611); JOBS the parallelism.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/toolchain-lib.sh"

qt_version=6.11.2
stamp="qt-${qt_version}_linux-core-sql-test_r1"

cache_root=$(toolchain_cache_root "${TARNEL_QT611_CACHE:-}" tarnel-qt611)
top=$cache_root/$stamp
jobs=${JOBS:-$(nproc)}

log() { echo "qt611-toolchain: $*" >&2; }

"$here/install-deps.sh" "$here/debian-packages.txt" >&2
if ! toolchain_claim "$top"; then
  echo "$top/qt"
  exit 0
fi

src=$top/src
apt_dir=$top/apt
out=$top/qt
mkdir -p "$src"

# The Debian archive of the system's apt sources (not its security or
# updates suites, which unstable does not have).
debian_mirror() {
  local f u
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    u=$(sed -n 's/^URIs:[[:space:]]*//p' "$f" | tr ' ' '\n' | grep -E '/debian/?$' | head -n1)
    [ -n "$u" ] && { echo "${u%/}"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    u=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f" |
        grep -E '/debian/?$' | head -n1)
    [ -n "$u" ] && { echo "${u%/}"; return 0; }
  done
  log "no Debian archive in the system's apt sources"
  return 1
}

# Unpacks qt6-base's upstream tarball of version VERSION-PREFIX* into DEST.
fetch_orig() {
  local pkg=$1 want=$2 dest=$3 mirror v dir line sum name dl
  mirror=$(debian_mirror)
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat > "$apt_dir/sources.list.d/sid.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  debian_source_init "$apt_dir" sid
  log "fetching Debian's source index (sid, $mirror)"
  apt-get "${debian_apt_opts[@]}" -qq update >&2
  local meta
  meta=$(apt-cache "${debian_apt_opts[@]}" showsrc "$pkg")
  v=$(sed -n 's/^Version: //p' <<<"$meta" | grep -F -- "$want" | sort -u -r -V | head -n1)
  [ -n "$v" ] || { log "no source of $pkg $want in sid"; return 1; }
  # The stanza of that version: its pool folder and the tarball's checksum.
  local stanza
  stanza=$(awk -v v="$v" '/^Package:/ { s = "" } { s = s $0 "\n" } /^$/ { if (index(s, "\nVersion: " v "\n")) { printf "%s", s; exit } }' <<<"$meta"$'\n')
  dir=$(sed -n 's/^Directory: //p' <<<"$stanza")
  line=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' <<<"$stanza" | grep -E '^ [0-9a-f]{64} [0-9]+ .*\.orig\.tar\.[a-z0-9]+$' | head -n1)
  [ -n "$dir" ] && [ -n "$line" ] || { log "the Sources entry of $pkg $v names no upstream tarball"; return 1; }
  read -r sum _ name <<<"$line"
  case $name in */*|.*) log "unexpected file name in the Sources index"; return 1 ;; esac
  dl=$src/$name
  log "downloading $name ($pkg $v)"
  curl -fsS --retry 3 -o "$dl" "$mirror/$dir/$name"
  echo "$sum  $dl" | sha256sum -c --quiet - >&2 || { log "$name does not match the Sources index's SHA-256"; rm -f "$dl"; return 1; }
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xf "$dl" -C "$dest" --strip-components=1
  rm -f "$dl"
  debian_fetched="$pkg $v (upstream tarball $name, sha256 $sum)"
}

build_qtbase() {
  local s=$src/qtbase b=$src/qtbase-build
  fetch_orig qt6-base "$qt_version+" "$s"
  log "Qt $qt_version qtbase (Core, Sql, Test)"
  rm -rf "$b" "$out"
  linux_qtbase_build "$s" "$b" "$out" "$jobs"
  echo "$debian_fetched" > "$out/debian-source"
  rm -rf "$s" "$b"
  touch "$out/.done"
}

[ -f "$out/.done" ] || build_qtbase

rm -rf "$src" "$apt_dir"
{
  echo "stamp=$stamp"
  cat "$out/debian-source"
  date -u +built=%Y-%m-%dT%H:%M:%SZ
} > "$top/.complete"
log "ready in $out"
echo "$out"
