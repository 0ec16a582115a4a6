#!/usr/bin/env bash
# Builds Qt 6.8.2 for Linux x86-64 from Debian 13's (trixie) qt6-base source
# package: qtbase Core, Sql with its SQLite driver (QSQLITE, over the system's
# SQLite library) and Test as shared libraries, with the host tools (moc,
# rcc, …). No Gui, Widgets, Network or D-Bus. Qt's own translations of
# qtbase (qtbase_*.qm) come from trixie's qt6-translations, compiled into the
# prefix's translations folder. Linguist's tools are not built: the project
# uses Debian 12's LinguistTools (lrelease, lupdate; qt6-tools-dev and
# qt6-l10n-tools), whose .qm files Qt 6.8 reads alike, since building
# qttools would take about as long again as qtbase.
#
# Everything lands in a fixed cache folder outside the clone, keyed by a
# version stamp, and is reused when present. Prints the Qt prefix on
# standard output (all other output goes to standard error).
#
# Sources come from Debian's archive (the mirror of the system's own apt
# sources, suite trixie) through a private deb-src list and apt state under
# the cache folder; the system's apt configuration is not touched.
#
# Environment: TARNEL_QT68_CACHE overrides the cache folder (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/tarnel-qt68); JOBS the parallelism.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/toolchain-lib.sh"

# Bump the revision when the recipe changes: a new key means a fresh build.
qt_version=6.8.2
stamp="qt-${qt_version}_linux-core-sql-test_r1"

cache_root=$(toolchain_cache_root "${TARNEL_QT68_CACHE:-}" tarnel-qt68)
top=$cache_root/$stamp
jobs=${JOBS:-$(nproc)}

log() { echo "qt68-toolchain: $*" >&2; }

"$here/install-deps.sh" "$here/debian-packages.txt" >&2
if ! toolchain_claim "$top"; then
  echo "$top/qt"
  exit 0
fi

src=$top/src
mkdir -p "$src"
debian_source_init "$top/apt" trixie
out=$top/qt

build_qtbase() {
  local s=$src/qtbase b=$src/qtbase-build
  debian_fetch_source qt6-base "$qt_version+" "$s"
  log "Qt $qt_version qtbase (Core, Sql, Test)"
  rm -rf "$b" "$out"
  linux_qtbase_build "$s" "$b" "$out" "$jobs"
  echo "$debian_fetched" > "$out/debian-source"
  rm -rf "$s" "$b"
  touch "$out/.done"
}

# Qt's translations of qtbase, where QLibraryInfo::TranslationsPath of this
# Qt points.
build_translations() {
  local s=$src/qttranslations t=$out/translations ts
  debian_fetch_source qt6-translations "$qt_version" "$s"
  log "Qt $qt_version qtbase translations"
  mkdir -p "$t"
  for ts in "$s"/translations/qtbase_*.ts; do
    /usr/lib/qt6/bin/lrelease -silent "$ts" -qm "$t/$(basename "${ts%.ts}").qm" >&2
  done
  echo "$debian_fetched" > "$t/debian-source"
  touch "$t/.done"
}

[ -f "$out/.done" ] || build_qtbase
[ -f "$out/translations/.done" ] || build_translations

rm -rf "$src" "$top/apt"
{
  echo "stamp=$stamp"
  cat "$out/debian-source" "$out/translations/debian-source"
  date -u +built=%Y-%m-%dT%H:%M:%SZ
} > "$top/.complete"
log "ready in $out"
echo "$out"
