#!/usr/bin/env bash
# Installs the missing Debian packages, configures and builds build/, then runs
# build/tarnelTool with the arguments given and exits with its status. Set-up
# output goes to standard error; relative paths are taken from the caller's
# current directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

{
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build" -j "$(nproc)"
} >&2

exec "$root/build/tarnelTool" "$@"
