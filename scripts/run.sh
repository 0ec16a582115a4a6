#!/usr/bin/env bash
# Installs the missing Debian packages, configures and builds build/, then runs
# build/tarnelTool with the arguments given and exits with its status. The
# set-up is quiet: only its notices (packages being installed, a wait for the
# package manager's lock) reach standard error, and its whole output only when
# it fails. Relative paths are taken from the caller's current directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

TARNEL_QUIET=1 "$root/scripts/install-deps.sh"

log=$(mktemp "${TMPDIR:-/tmp}/tarnel-run.XXXXXX")
if ! { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$root/build" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: building build/ failed (its output is above)" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"

exec "$root/build/tarnelTool" "$@"
