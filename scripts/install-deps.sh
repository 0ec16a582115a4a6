#!/usr/bin/env bash
# Installs the Debian packages of scripts/debian-packages.txt (or of the list
# files given as arguments) that are missing, and Node.js with npm if no node
# is on PATH. Runs apt-get as root, or through sudo when called by another user,
# and waits (bounded) while another package manager holds its lock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/debian-packages.txt"

wanted=()
for list in "$@"; do
  while read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -n "$line" ] && wanted+=("$line")
  done < "$list"
done
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || wanted+=(nodejs npm)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The zh_CN.UTF-8 locale the tests run the tool in (and wine takes its code
# page from), made from the locales package's data when a list asks for it.
make_locale() {
  [[ " ${wanted[*]} " == *" locales "* ]] || return 0
  locale -a 2>/dev/null | grep -qix 'zh_CN.utf8' && return 0
  echo "making the zh_CN.UTF-8 locale" >&2
  "${as_root[@]}" localedef -i zh_CN -c -f UTF-8 -A /usr/share/locale/locale.alias zh_CN.UTF-8
}
if [ ${#missing[@]} -eq 0 ]; then
  make_locale
  exit 0
fi

# Another package manager (unattended upgrades in the first minutes after
# boot, a second apt-get) holds dpkg's or apt's lock: apt-get then stops at
# once with "Could not get lock". Each apt-get is tried again until the lock
# is free, for at most TARNEL_APT_LOCK_WAIT seconds in all (10 minutes).
# apt-get's output is kept and shown when it fails, or always unless
# TARNEL_QUIET=1 (scripts/run.sh) asks for quiet.
lock_wait=${TARNEL_APT_LOCK_WAIT:-600}
deadline=$((SECONDS + lock_wait))
log=$(mktemp "${TMPDIR:-/tmp}/tarnel-apt.XXXXXX")
trap 'rm -f "$log"' EXIT
apt() {
  local said=0 status
  while :; do
    status=0
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get "$@" >"$log" 2>&1 || status=$?
    if ((status != 0)) && grep -q 'Could not get lock\|Unable to acquire the dpkg frontend lock\|Unable to lock' "$log" &&
       ((SECONDS < deadline)); then
      if ((said == 0)); then
        echo "waiting up to $((deadline - SECONDS)) s for another package manager to finish:" \
          "$(grep -m1 'Could not get lock\|Unable to' "$log" | sed 's/^E: //')" >&2
        said=1
      fi
      sleep 3
      continue
    fi
    if ((status != 0)) || [ "${TARNEL_QUIET:-0}" != 1 ]; then
      cat "$log" >&2
    fi
    return "$status"
  done
}

echo "installing: ${missing[*]}" >&2
apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
make_locale
