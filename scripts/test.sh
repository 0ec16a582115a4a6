#!/usr/bin/env bash
# Installs the missing Debian packages, configures and builds build/, then runs
# every test; fails when any test fails. Then the same on Qt 6.8 (built once
# by scripts/qt68-toolchain.sh) in build-qt68/, all but the tests that need
# Debian's own Qt (PyQt6, the Debian package); TARNEL_SKIP_QT68=1 leaves that
# part out. Then builds the Windows folder and runs its tests under wine
# (scripts/test-windows.sh; TARNEL_SKIP_WINDOWS=1 leaves that part out), and
# last the same tests sanitized and the fuzz targets for a bounded time
# (scripts/test-sanitize.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/toolchain-lib.sh"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

if [ "${TARNEL_SKIP_QT68:-0}" != 1 ]; then
  qt68=$("$root/scripts/qt68-toolchain.sh")
  # Qt 6.8 comes without Linguist's tools: Debian's serve.
  cmake -S "$root" -B "$root/build-qt68" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$qt68" -DQt6LinguistTools_DIR="$(linguist_tools_dir)"
  cmake --build "$root/build-qt68" -j "$(nproc)"
  ctest --test-dir "$root/build-qt68" --output-on-failure -j "$(nproc)"
fi

if [ "${TARNEL_SKIP_WINDOWS:-0}" != 1 ]; then
  "$root/scripts/test-windows.sh"
fi
"$root/scripts/test-sanitize.sh"
