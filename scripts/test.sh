#!/usr/bin/env bash
# Installs the missing Debian packages, configures and builds build/, then runs
# every test; fails when any test fails. Then builds the Windows folder and
# runs its tests under wine (scripts/test-windows.sh; TARNEL_SKIP_WINDOWS=1
# leaves that part out), and last the same tests sanitized and the fuzz
# targets for a bounded time (scripts/test-sanitize.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

if [ "${TARNEL_SKIP_WINDOWS:-0}" != 1 ]; then
  "$root/scripts/test-windows.sh"
fi
"$root/scripts/test-sanitize.sh"
