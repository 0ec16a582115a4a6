#!/usr/bin/env bash
# Builds the Windows folder (scripts/build-windows.sh) and runs the tests of
# the Windows build under wine: the Windows test programs through ctest's
# emulator, and the checks driven from the Linux side (files the Windows
# build writes read by the reference engine, and the reverse). Fails when any
# test fails. Called by scripts/test.sh after the Linux tests.
#
# The tests run in a zh_CN.UTF-8 locale, so that wine runs the programs in
# code page 936, as on a Chinese Windows: the tool's texts arrive as GBK.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-windows
jobs=${JOBS:-$(nproc)}

zip=$("$root/scripts/build-windows.sh")
tc=$("$root/scripts/windows-toolchain.sh")   # built by now: prints its folder

# The locale wine takes its code page from (install-deps.sh makes it).
"$root/scripts/install-deps.sh" "$root/scripts/windows-packages.txt"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

# A wine prefix of its own, kept with the toolchain and made once.
export WINEPREFIX=$tc/wineprefix
export WINEDEBUG=-all
export WINEARCH=win64
wine=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the wine prefix $WINEPREFIX" >&2
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
fi

# One persistent wineserver (an earlier one of this prefix may still run),
# and its service processes started with stdio away from ctest's pipes (else
# ctest waits for them); stopped at the end.
wineserver -p 2>/dev/null || true
trap 'wineserver -k || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

echo "test-windows: $zip" >&2
ctest --test-dir "$build" --output-on-failure -j "$jobs"
