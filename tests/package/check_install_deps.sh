#!/usr/bin/env bash
# scripts/install-deps.sh while another package manager holds the lock: a
# stand-in apt-get (on PATH before the real one) fails as apt-get does,
# "Could not get lock", while a second process holds a real lock on a file of
# its own, and dpkg-query reports one package of the list as missing. The
# script must wait, saying so once, and install when the lock is free; give
# up, showing apt-get's words, once its bound has passed; and not wait on a
# failure that is no lock's.
#
#   check_install_deps.sh <scripts/install-deps.sh>
set -euo pipefail
script=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v flock >/dev/null || fail "flock (util-linux) is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-deps.XXXXXX")
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
# Every package is installed but tarnel-missing-package.
for last; do :; done
[ "$last" = tarnel-missing-package ] && exit 1
printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >>"$work/calls"
[ -e "$work/broken" ] && { echo "E: Unable to locate package tarnel-missing-package" >&2; exit 100; }
exec 9>"$work/lock"
flock -n 9 || { echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2; exit 100; }
echo "Setting up tarnel-missing-package ..."
STUB
chmod +x "$work/bin/"*
printf '# a list\ntarnel-missing-package\ncmake # installed\n' >"$work/list"
export PATH=$work/bin:$PATH

# hold <seconds>: another process holds the lock for that long.
hold() {
  # One process that holds the lock itself: killing it lets the lock go.
  (exec 9>"$work/lock"; flock 9; exec sleep "$1") &
  holder=$!
  for _ in $(seq 50); do ! flock -n "$work/lock" true && return; sleep 0.1; done
  fail "the lock was not taken"
}

# The lock is let go after about 4 s: the script waits and installs.
hold 4
status=0
"$script" "$work/list" >"$work/out" 2>"$work/err" || status=$?
((status == 0)) || fail "with a lock let go in time, install-deps.sh exited with $status: $(cat "$work/err")"
[[ $(grep -c '^waiting up to [0-9]* s for another package manager to finish: Could not get lock /var/lib/dpkg/lock-frontend' "$work/err") == 1 ]] ||
  fail "install-deps.sh did not say once that it waits: $(cat "$work/err")"
grep -q '^apt-get install .*tarnel-missing-package$' "$work/calls" || fail "nothing was installed: $(cat "$work/calls")"
! grep -q 'cmake' "$work/calls" || fail "an installed package was installed again: $(cat "$work/calls")"
grep -qx 'Setting up tarnel-missing-package ...' "$work/err" || fail "apt-get's output was not shown: $(cat "$work/err")"
wait "$holder"; holder=

# Quiet, as scripts/run.sh asks for: the notices, not apt-get's output.
: >"$work/calls"
status=0
TARNEL_QUIET=1 "$script" "$work/list" >"$work/out" 2>"$work/err" || status=$?
((status == 0)) && [[ $(cat "$work/err") == "installing: tarnel-missing-package" ]] ||
  fail "quiet, install-deps.sh exited with $status and wrote: $(cat "$work/err")"

# A lock held past the bound: the script gives up with apt-get's words.
hold 30
start=$SECONDS status=0
TARNEL_APT_LOCK_WAIT=2 "$script" "$work/list" >"$work/out" 2>"$work/err" || status=$?
((status != 0)) || fail "with the lock held past the bound, install-deps.sh succeeded"
((SECONDS - start < 15)) || fail "install-deps.sh waited $((SECONDS - start)) s for a bound of 2 s"
grep -q '^E: Could not get lock' "$work/err" || fail "apt-get's refusal was not shown: $(cat "$work/err")"
kill "$holder"; holder=

# A list that asks for the locales package has zh_CN.UTF-8 made when the
# system lacks it (a stand-in locale -a that lists C only, and localedef).
rm -f "$work/broken"
printf '#!/bin/sh\nprintf "C\\nC.utf8\\nPOSIX\\n"\n' >"$work/bin/locale"
printf '#!/bin/sh\necho "localedef $*" >>"%s/calls"\n' "$work" >"$work/bin/localedef"
chmod +x "$work/bin/locale" "$work/bin/localedef"
printf 'cmake\nlocales\n' >"$work/locales"
: >"$work/calls"
status=0
"$script" "$work/locales" >"$work/out" 2>"$work/err" || status=$?
((status == 0)) && grep -qx 'localedef -i zh_CN -c -f UTF-8 -A /usr/share/locale/locale.alias zh_CN.UTF-8' "$work/calls" ||
  fail "the zh_CN.UTF-8 locale was not made: status $status, calls: $(cat "$work/calls"), stderr: $(cat "$work/err")"
rm "$work/bin/locale" "$work/bin/localedef"

# Any other failure is not waited on.
touch "$work/broken"
start=$SECONDS status=0
"$script" "$work/list" >"$work/out" 2>"$work/err" || status=$?
((status != 0)) && ((SECONDS - start < 3)) && ! grep -q '^waiting' "$work/err" &&
  grep -q 'Unable to locate package' "$work/err" ||
  fail "a failure of another kind: status $status after $((SECONDS - start)) s: $(cat "$work/err")"
echo ok
