#!/usr/bin/env bash
# Installs the missing Debian packages, configures and builds build/, then runs
# every test; then the same tests sanitized and the fuzz targets for a bounded
# time (scripts/test-sanitize.sh). Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
"$root/scripts/test-sanitize.sh"
