#!/usr/bin/env bash
# Benchmark: the key operations against their floor and the reference
# engine, on all cores and pinned to two; the everyday query workloads
# through our driver against Qt's QSQLITE, beside the reference engine
# keyed and unkeyed. One command, ratios printed, results kept.
#
#   bench/run.sh [SIZE_MIB ...]    (default 200; e.g. "200 1024" for both)
#
# With several sizes the whole benchmark runs once a size, the query
# workloads and the opens at the first size only, and the reports follow
# each other.
#
# Key operations. Builds a plain database of about SIZE_MIB MiB with the
# sqlite3 shell, then for encrypt, decrypt and re-key measures, in one run:
#   ours       tarnelTool as users run it (the whole process), on a fresh copy
#              of the input file each time;
#   reference  the reference engine's route for the same job, run in Node
#              (the whole node process; its in-process time is shown too);
#   floor      what no encrypt, decrypt or re-key of this file can go below,
#              from its parts measured right after each run of ours:
#                copy   for decrypt and re-key, copying the input file (read,
#                       write, fsync the copy); for encrypt, plain SQLite's
#                       VACUUM INTO of the plain file plus an fsync (a plain
#                       file's pages have no room for the reserve, so they
#                       must be rebuilt, which is that statement's work);
#                kdf    one key derivation's 512,002 SHA-512 compressions
#                       (tnbench parts, one core), which nothing overlaps:
#                       decrypt derives one key before it can read a page,
#                       re-key two one after the other (the new password
#                       comes once the old one has opened the file); encrypt
#                       derives its key while SQLite rebuilds the pages;
#                crypto the per-page crypto of the operation through the
#                       engine's codec times the pages, spread over the
#                       cores of the pass: timed with a thread on each at
#                       once, so that it is what those cores give under the
#                       run's load (the one-core cost is reported too);
#              floor = derivations x kdf + max(copy, crypto);
#   peak RSS   the tool process's maximum resident set size.
# This runs twice: on all the cores the process may use, and pinned with
# taskset to BENCH_PINNED_CPUS (every side alike).
# Each figure is the median of BENCH_REPS runs after BENCH_WARMUP unmeasured
# ones. Before every run the input is copied afresh and fsynced and `sync`
# is run, so every side starts with its input in the page cache and nothing
# dirty to write back. Ours and the reference alternate which goes first.
# Every result is checked (row count and column sums, quick_check on the
# first run, the old password refused after re-key) before it is counted.
#
# Opening (tnbench opens): the cost of finding a file's settings from the
# password alone, for files in SQLCipher's profiles 1 to 4 and other page
# sizes: an open with the right password and with a wrong one, its seconds
# (median of BENCH_REPS) and key derivations, against the reference engine
# told the file's profile and page size (bench/reference.cjs open, timed in
# Node's process) and against one version 4 derivation. Goals: a right
# password within 1.2 times the reference told the profile; a wrong one at
# most 1.1 times one version 4 derivation.
#
# Query workloads (bench/tnquery.cpp, bench/queries.cjs): each is timed in
# the process, after the open and the key derivation, on four sides whose
# order rotates: ours (SQLITECIPHER, encrypted file) and QSQLITE (plain
# file) through Qt SQL, the reference engine keyed (encrypted file) and
# unkeyed (plain file) in Node. The cost of encryption is keyed / plain in
# the same binding; the goal is ours <= the reference's. Median of
# BENCH_QUERY_REPS.
#
# Scan (part "scan", decrypting ahead): a full scan of the big file's table
# (the query workload "scan") through Qt SQL, ours on the encrypted file
# against QSQLITE on the plain one, pinned to each CPU set of
# BENCH_SCAN_CPUS in turn, the two sides interleaved, the fastest of
# BENCH_QUERY_REPS each, with the peak RSS of our process. Goals: ours <=
# 1.5x QSQLITE on 6 CPUs, <= 2.5x on 2, peak RSS <= 64 MiB. It runs at every
# size given.
#
# Connections (part "connect", keys shared between connections): with one
# connection to the big file open (its key derived), 7 more opened through
# Qt SQL to their first row, one after the other (the median one) and all
# at once on threads (until the last has its row), ours with the password
# against QSQLITE, pinned as the scan is, the fastest of BENCH_QUERY_REPS.
# Goal: <= 2 ms to the first row. At the first size only.
#
# Bulk insert (part "bulk", writes in runs): 1,000,000 rows into a new table
# in one transaction (the query workload "bulk") on four sides, pinned to
# each CPU set of BENCH_SCAN_CPUS in turn, their order rotating, the fastest
# of BENCH_QUERY_REPS each: ours and QSQLITE through Qt SQL, the reference
# engine keyed and unkeyed. The time encryption adds: ours - QSQLITE against
# the reference's keyed - unkeyed. Goal: ours <= 0.4x the reference's on 6
# CPUs. A fifth side, our driver without a key on a plain file, tells the
# cipher's share from the driver's. At the first size only.
#
# Environment:
#   BENCH_REPS=5  BENCH_WARMUP=1    measured and warm-up runs per key operation
#   BENCH_QUERY_REPS=5              measured runs per query workload and side
#   BENCH_PARTS="keyops pinned queries opens scan connect bulk"   what to run
#   BENCH_PINNED_CPUS=0,1           the CPUs of the pinned pass
#   BENCH_SCAN_CPUS="0-5 0,1"       the CPU sets of the scan, connect and bulk parts (6 and 2 CPUs)
#   BENCH_REFERENCE=1               0: leave the reference engine out of the
#                                   key operations (shorter runs at large sizes)
#   BENCH_RESULTS=FILE              where the report goes as well as to
#                                   standard output (default bench/results.md;
#                                   "-" for none)
#   BENCH_SCRATCH=DIR               where the scratch directory goes
#                                   (default $TMPDIR, else the build directory)
#   BENCH_BUILD_DIR=DIR             the build (default build/ in the checkout)
#   BENCH_OURS=tool|tnsql           our side: the tool (default when the
#                                   driver plug-in is built) or the engine's
#                                   test helper tnsql (the fallback)
#   BENCH_KEEP=1                    keep the scratch directory
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build}
if (($# > 1)); then
  # One run a size; the query workloads and the opens at the first only.
  combined=${BENCH_RESULTS:-$ROOT/bench/results.md}
  parts_now=${BENCH_PARTS:-keyops pinned queries opens scan connect bulk}
  reports=$(mktemp -d "${TMPDIR:-/tmp}/tnbench-reports.XXXXXX")
  trap 'rm -rf "$reports"' EXIT
  n=0
  for size in "$@"; do
    BENCH_RESULTS=$reports/$n.md BENCH_PARTS=$parts_now "$0" "$size" >/dev/null || exit
    parts_now=${parts_now//queries/}
    parts_now=${parts_now//opens/}
    parts_now=${parts_now//connect/}
    parts_now=${parts_now//bulk/}
    [[ -n ${parts_now// /} ]] || break
    n=$((n + 1))
  done
  if [[ $combined == - ]]; then
    cat "$reports"/*.md
  else
    cat "$reports"/*.md | tee "$combined"
    echo "bench: results written to $combined" >&2
  fi
  exit 0
fi
SIZE_MIB=${1:-200}
REPS=${BENCH_REPS:-5}
WARMUP=${BENCH_WARMUP:-1}
QREPS=${BENCH_QUERY_REPS:-5}
PARTS=${BENCH_PARTS:-keyops pinned queries opens scan connect bulk}
SCAN_CPUS=${BENCH_SCAN_CPUS:-0-5 0,1}
PINNED=${BENCH_PINNED_CPUS:-0,1}
RESULTS_FILE=${BENCH_RESULTS:-$ROOT/bench/results.md}
WITH_REF=${BENCH_REFERENCE:-1}
PW=bench-old-pass
PW2=bench-new-pass

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "bench: $*" >&2; }

[[ $SIZE_MIB =~ ^[0-9]+$ && $SIZE_MIB -ge 1 ]] || die "size must be a whole number of MiB, got '$SIZE_MIB'"
[[ $REPS =~ ^[0-9]+$ && $REPS -ge 1 ]] || die "BENCH_REPS must be a positive number"
[[ $WARMUP =~ ^[0-9]+$ ]] || die "BENCH_WARMUP must be a number"
[[ $QREPS =~ ^[0-9]+$ && $QREPS -ge 1 ]] || die "BENCH_QUERY_REPS must be a positive number"
[[ $WITH_REF == 0 || $WITH_REF == 1 ]] || die "BENCH_REFERENCE must be 0 or 1"
for part in $PARTS; do
  case $part in keyops|pinned|queries|opens|scan|connect|bulk) ;; *) die "BENCH_PARTS: unknown part '$part'" ;; esac
done
has_part() { [[ " $PARTS " == *" $1 "* ]]; }
if has_part scan || has_part connect || has_part bulk; then
  command -v taskset >/dev/null || die "taskset is not installed (util-linux)"
  for cpus in $SCAN_CPUS; do
    taskset -c "$cpus" true 2>/dev/null || die "cannot pin to CPUs $cpus (BENCH_SCAN_CPUS)"
  done
fi
if has_part pinned; then
  command -v taskset >/dev/null || die "taskset is not installed (util-linux)"
  taskset -c "$PINNED" true 2>/dev/null || die "cannot pin to CPUs $PINNED (BENCH_PINNED_CPUS)"
fi
LOAD_START=$(uptime)
# The commit measured is the one checked out when the run starts.
COMMIT=""
if COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null); then
  # The report itself does not count.
  [[ -z $(git -C "$ROOT" status --porcelain --untracked-files=no -- . ':!bench/results.md' 2>/dev/null) ]] ||
    COMMIT+=" (with uncommitted changes in the work tree)"
fi
command -v sqlite3 >/dev/null || die "the sqlite3 shell is not installed"
command -v node >/dev/null || die "node is not installed"

# --- build ------------------------------------------------------------------
TOOL=$BUILD/tarnelTool
PLUGIN=$BUILD/sqldrivers/libsqlitecipher.so
TNSQL=$BUILD/tests/tnsql
TNBENCH=$BUILD/bench/tnbench
TNQUERY=$BUILD/bench/tnquery
BUILD_LOG=$(mktemp "${TMPDIR:-/tmp}/tnbench-build.XXXXXX")
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  note "configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" >"$BUILD_LOG" 2>&1 || { tail -n 30 "$BUILD_LOG" >&2; rm -f "$BUILD_LOG"; die "cmake failed"; }
fi
note "building $BUILD"
# Never measure programs left from an earlier build: a failed build stops here.
if ! cmake --build "$BUILD" -j "$(nproc)" >"$BUILD_LOG" 2>&1; then
  tail -n 30 "$BUILD_LOG" >&2; rm -f "$BUILD_LOG"; die "the build failed"
fi
rm -f "$BUILD_LOG"
[[ -x $TNBENCH ]] || die "missing $TNBENCH"
if has_part queries || has_part scan || has_part connect || has_part bulk; then
  [[ -x $TNQUERY && -f $PLUGIN ]] || die "the query workloads need $TNQUERY and $PLUGIN"
fi

OURS=${BENCH_OURS:-}
if [[ -z $OURS ]]; then
  if [[ -x $TOOL && -f $PLUGIN ]]; then OURS=tool; else OURS=tnsql; fi
fi
case $OURS in
  tool)  [[ -x $TOOL && -f $PLUGIN ]] || die "BENCH_OURS=tool needs $TOOL and $PLUGIN" ;;
  tnsql) [[ -x $TNSQL ]] || die "missing $TNSQL"
         note "NOTE: our side is the engine's test helper tnsql, not tarnelTool" \
              "(driver plug-in $PLUGIN not built or not chosen)" ;;
  *)     die "BENCH_OURS must be tool or tnsql" ;;
esac

# --- the reference engine ---------------------------------------------------
# Installed from the package files pinned in tests/interop into the build
# tree (build/bench/reference), apart from the tests' own copy, and
# installed afresh when the pinned files differ from those of the last
# complete install.
INTEROP=$ROOT/tests/interop
export BENCH_REF_ROOT=$BUILD/bench/reference
if ! cmp -s "$INTEROP/package-lock.json" "$BENCH_REF_ROOT/installed-lock.json" ||
   ! cmp -s "$INTEROP/package.json" "$BENCH_REF_ROOT/package.json"; then
  note "installing the reference engine in $BENCH_REF_ROOT"
  rm -rf "$BENCH_REF_ROOT"
  mkdir -p "$BENCH_REF_ROOT"
  cp "$INTEROP/package.json" "$INTEROP/package-lock.json" "$BENCH_REF_ROOT/"
  (cd "$BENCH_REF_ROOT" && npm ci --ignore-scripts --no-audit --no-fund) >&2 || die "npm ci failed"
  cp "$INTEROP/package-lock.json" "$BENCH_REF_ROOT/installed-lock.json"
fi
REF=(node "$ROOT/bench/reference.cjs")
[[ $("${REF[@]}" probe 2>/dev/null) == ok ]] || die "cannot load the reference engine from $BENCH_REF_ROOT"
REFQ=(node "$ROOT/bench/queries.cjs")

# --- scratch directory ------------------------------------------------------
BASE=${BENCH_SCRATCH:-${TMPDIR:-$BUILD}}
mkdir -p "$BASE"
WORK=$(mktemp -d "$BASE/tnbench.XXXXXX")
cleanup() {
  if [[ ${BENCH_KEEP:-} == 1 ]]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# At the peak: the plain original, the encrypted input, a job's input copy,
# the file it writes beside it (or a rollback journal), and a copy.
NEED_KIB=$((SIZE_MIB * 1024 * 6 + 100 * 1024))
FREE_KIB=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
if ((FREE_KIB < NEED_KIB)); then
  die "not enough free space in $BASE: about $((NEED_KIB / 1024)) MiB needed, $((FREE_KIB / 1024)) MiB free" \
      "(set BENCH_SCRATCH to a roomier directory, or use a smaller size)"
fi

# --- the database -----------------------------------------------------------
PLAIN=$WORK/plain.db
ENC=$WORK/encrypted.db
TARGET=$((SIZE_MIB * 1024 * 1024))
fsize() { stat -c %s "$1"; }
header15() { head -c 15 "$1" | tr -d '\0'; } # the first bytes, for "SQLite format 3"

note "generating a plain database of $SIZE_MIB MiB"
sqlite3 -bail "$PLAIN" <<'SQL'
PRAGMA page_size = 4096;
CREATE TABLE item(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  note TEXT,
  payload BLOB,
  created INTEGER NOT NULL
);
CREATE INDEX item_name ON item(name);
CREATE INDEX item_created ON item(created);
SQL
# Rows of about 1.5 KiB: a short random name, a note of up to 200 characters
# (a quarter of them NULL), a random blob of up to 3000 bytes (some spill to
# overflow pages). The first batch fills about half, the next ones are sized
# from what the rows so far took.
per_row=2300
first=1
while :; do
  have=$(fsize "$PLAIN")
  ((have < TARGET)) || break
  if ((first)); then rows=$((TARGET / 2 / per_row + 1)); first=0; else rows=$(((TARGET - have) / per_row + 1)); fi
  ((rows >= 200)) || rows=200
  sqlite3 -bail "$PLAIN" <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO item(name, note, payload, created)
SELECT lower(hex(randomblob(6 + abs(random()) % 20))),
       CASE WHEN abs(random()) % 4 = 0 THEN NULL ELSE hex(randomblob(abs(random()) % 100)) END,
       randomblob(abs(random()) % 3000),
       1600000000 + abs(random()) % 100000000
FROM n;
SQL
  n=$(sqlite3 "$PLAIN" "SELECT count(*) FROM item")
  per_row=$(($(fsize "$PLAIN") / n + 1))
done >/dev/null
sync

CHECK_SQL="SELECT count(*), coalesce(sum(id), 0), coalesce(sum(length(name)), 0), coalesce(sum(length(note)), 0), coalesce(sum(length(payload)), 0) FROM item"
EXPECT=$(sqlite3 -separator '|' "$PLAIN" "$CHECK_SQL")
[[ $(sqlite3 "$PLAIN" "PRAGMA quick_check") == ok ]] || die "the generated database fails quick_check"
ROWS=${EXPECT%%|*}
note "plain database: $(fsize "$PLAIN") bytes, $ROWS rows"

# --- measuring --------------------------------------------------------------
RESULTS=$WORK/results
: >"$RESULTS"

ours_cmd() { # op file
  local op=$1 file=$2
  if [[ $OURS == tool ]]; then
    case $op in
      encrypt) echo "$TOOL" encrypt "$file" "$PW" ;;
      decrypt) echo "$TOOL" decrypt "$file" "$PW" ;;
      rekey)   echo "$TOOL" mod_psd "$file" "$PW" "$PW2" ;;
    esac
  else
    case $op in
      encrypt) echo "$TNSQL" -k "$PW" --encrypt "$file" ;;
      decrypt) echo "$TNSQL" -k "$PW" --decrypt "$file" ;;
      rekey)   echo "$TNSQL" -k "$PW" --rekey "$PW2" "$file" ;;
    esac
  fi
}

# fresh DIR SRC: an empty DIR holding a fsynced copy of SRC as DIR/in.db.
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
  "$TNBENCH" copy "$2" "$1/in.db" >/dev/null
  sync
}

# timed LOG CMD...: runs CMD, sets T (seconds), RSS (KiB), fails on non-zero exit.
timed() {
  local log=$1 out status
  shift
  out=$("$TNBENCH" run -o "$log" "${PIN[@]}" "$@") || die "cannot run $1"
  read -r T RSS status <<<"$out"
  if [[ $status != 0 ]]; then
    cat "$log" >&2
    die "$* exited with status $status"
  fi
}

# check_encrypted FILE PASSWORD FULL: the reference engine reads FILE under
# PASSWORD and finds the original's rows.
check_encrypted() {
  local got want=$EXPECT
  [[ $(header15 "$1") != "SQLite format 3" ]] || die "$1 is a plain SQLite file, not encrypted"
  if [[ $3 == 1 ]]; then
    got=$("${REF[@]}" check "$1" "$2" full) || die "the reference engine cannot read $1"
    want="$EXPECT|ok"
  else
    got=$("${REF[@]}" check "$1" "$2") || die "the reference engine cannot read $1"
  fi
  [[ $got == "$want" ]] || die "$1 holds '$got', expected '$want'"
}

# check_plain FILE FULL: the sqlite3 shell reads FILE without key.
check_plain() {
  local got
  got=$(sqlite3 -separator '|' "$1" "$CHECK_SQL") || die "sqlite3 cannot read $1"
  [[ $got == "$EXPECT" ]] || die "$1 holds '$got', expected '$EXPECT'"
  if [[ $2 == 1 ]]; then
    [[ $(sqlite3 "$1" "PRAGMA quick_check") == ok ]] || die "$1 fails quick_check"
  fi
}

# check_rekeyed FILE FULL: opens under the new password, and on a full check
# no longer under the old one.
check_rekeyed() {
  check_encrypted "$1" "$PW2" "$2"
  if [[ $2 == 1 ]] && "${REF[@]}" check "$1" "$PW" >/dev/null 2>&1; then
    die "$1 still opens with the old password"
  fi
}

# left_over DIR NAME...: warns about files in DIR other than NAMEs.
left_over() {
  local dir=$1 f extra=""
  shift
  for f in "$dir"/* "$dir"/.[!.]*; do
    [[ -e $f ]] || continue
    case " $* " in *" ${f##*/} "*) ;; *) extra+=" ${f##*/}" ;; esac
  done
  [[ -z $extra ]] || note "warning: left beside the database in $dir:$extra"
}

run_ours() { # op input measured full
  local op=$1 dir=$WORK/ours
  fresh "$dir" "$2"
  # shellcheck disable=SC2046 # ours_cmd's words, none with spaces but paths we made
  timed "$WORK/ours.log" $(ours_cmd "$op" "$dir/in.db")
  left_over "$dir" in.db
  case $op in
    encrypt) check_encrypted "$dir/in.db" "$PW" "$4" ;;
    decrypt) check_plain "$dir/in.db" "$4" ;;
    rekey)   check_rekeyed "$dir/in.db" "$4" ;;
  esac
  if [[ $3 == 1 ]]; then
    echo "$PASS $op ours $T" >>"$RESULTS"
    echo "$PASS $op rss $RSS" >>"$RESULTS"
  fi
  rm -rf "$dir"
}

run_ref() { # op input measured full
  local op=$1 dir=$WORK/ref inner
  fresh "$dir" "$2"
  case $op in
    encrypt) timed "$WORK/ref.log" "${REF[@]}" encrypt "$dir/in.db" "$dir/out.db" "$PW" ;;
    decrypt) timed "$WORK/ref.log" "${REF[@]}" decrypt "$dir/in.db" "$dir/out.db" "$PW" ;;
    rekey)   timed "$WORK/ref.log" "${REF[@]}" rekey "$dir/in.db" "$PW" "$PW2" ;;
  esac
  inner=$(awk '$1 == "inner" { print $2 }' "$WORK/ref.log")
  case $op in
    encrypt) check_encrypted "$dir/out.db" "$PW" "$4" ;;
    decrypt) check_plain "$dir/out.db" "$4" ;;
    rekey)   check_rekeyed "$dir/in.db" "$4" ;;
  esac
  if [[ $3 == 1 ]]; then
    echo "$PASS $op ref $T" >>"$RESULTS"
    echo "$PASS $op refrss $RSS" >>"$RESULTS"
    echo "$PASS $op refinner ${inner:-nan}" >>"$RESULTS"
  fi
  rm -rf "$dir"
}

# run_floor OP INPUT MEASURED: the floor's parts, and the floor from them.
run_floor() {
  local t kdf derive enc dec rekey penc pdec prekey page spread derivations pages floor crypto
  rm -f "$WORK/floor.db"
  sync
  if [[ $1 == encrypt ]]; then
    t=$("${PIN[@]}" "$TNBENCH" vacuum "$2" "$WORK/floor.db") || die "VACUUM INTO failed"
  else
    t=$("${PIN[@]}" "$TNBENCH" copy "$2" "$WORK/floor.db") || die "copy failed"
  fi
  rm -f "$WORK/floor.db"
  read -r kdf derive enc dec rekey penc pdec prekey <<<"$("${PIN[@]}" "$TNBENCH" parts)" ||
    die "tnbench parts failed"
  [[ -n $prekey ]] || die "tnbench parts failed"
  case $1 in
    encrypt) page=$enc spread=$penc derivations=0 ;;
    decrypt) page=$dec spread=$pdec derivations=1 ;;
    rekey)   page=$rekey spread=$prekey derivations=2 ;;
  esac
  pages=$(($(fsize "$ENC") / 4096))
  crypto=$(awk -v n="$pages" -v p="$spread" 'BEGIN { printf "%.6f", n * p * 1e-6 }')
  floor=$(awk -v d="$derivations" -v k="$kdf" -v c="$t" -v x="$crypto" \
    'BEGIN { printf "%.6f", d * k + (x > c ? x : c) }')
  if [[ $3 == 1 ]]; then
    {
      echo "$PASS $1 copy $t"
      echo "$PASS $1 kdf $kdf"
      echo "$PASS $1 derive $derive"
      echo "$PASS $1 page $page"
      echo "$PASS $1 crypto $crypto"
      echo "$PASS $1 floor $floor"
    } >>"$RESULTS"
  fi
  return 0
}

PIN=() # command words before every timed side: taskset in the pinned pass
PASS=all
note "making the encrypted input with our side"
fresh "$WORK/make" "$PLAIN"
timed "$WORK/ours.log" $(ours_cmd encrypt "$WORK/make/in.db")
mv "$WORK/make/in.db" "$ENC"
rm -rf "$WORK/make"
check_encrypted "$ENC" "$PW" 1
note "encrypted input: $(fsize "$ENC") bytes"

# keyops_pass NAME CPUS...: the three key operations, every side prefixed
# with the command words CPUS (none: all cores).
keyops_pass() {
  PASS=$1
  shift
  PIN=("$@")
  local op input i measured full
  for op in encrypt decrypt rekey; do
    if [[ $op == encrypt ]]; then input=$PLAIN; else input=$ENC; fi
    for ((i = 0; i < WARMUP + REPS; i++)); do
      measured=0 full=0
      ((i >= WARMUP)) && measured=1
      ((i == WARMUP)) && full=1
      if ((!WITH_REF)); then
        run_ours "$op" "$input" $measured $full
      elif ((i % 2 == 0)); then
        run_ours "$op" "$input" $measured $full
        run_ref "$op" "$input" $measured $full
      else
        run_ref "$op" "$input" $measured $full
        run_ours "$op" "$input" $measured $full
      fi
      run_floor "$op" "$input" $measured
      if ((measured)); then note "$PASS: $op: run $((i - WARMUP + 1))/$REPS done"; else note "$PASS: $op: warm-up done"; fi
    done
  done
  PIN=()
}

PIN=()
has_part keyops && keyops_pass all
has_part pinned && keyops_pass pinned taskset -c "$PINNED"

# --- query workloads ----------------------------------------------------------
# A small table t (100,000 rows of about 60 bytes) for the warm point
# selects, the updates and VACUUM; the big file's item for the cold point
# selects and the scan; a new file for the inserts and the transactions.
QPLAIN_SMALL=$WORK/small.db
QENC_SMALL=$WORK/small-encrypted.db
QWORKLOADS=(point-warm point-cold insert wal rollback scan update vacuum)
QSIDES=(ours qsqlite refkey refplain)

# query_once WORKLOAD SIDE [CPUS]: runs one side of a workload on a fresh file
# where the workload writes, pinned to CPUS if given, and records its time
# ("query WORKLOAD SIDE seconds", pinned "WORKLOAD CPUS SIDE seconds").
# The side ourplain is our driver without a key, on a plain file.
query_once() {
  local w=$1 side=$2 cpus=${3:-} dir=$WORK/q file src t pin=()
  [[ -z $cpus ]] || pin=(taskset -c "$cpus")
  rm -rf "$dir"
  mkdir -p "$dir"
  case $w in
    point-warm) if [[ $side == ours || $side == refkey ]]; then file=$QENC_SMALL; else file=$QPLAIN_SMALL; fi ;;
    point-cold|scan) if [[ $side == ours || $side == refkey ]]; then file=$ENC; else file=$PLAIN; fi ;;
    insert|bulk|wal|rollback) file=$dir/new.db ;;
    update|vacuum)
      if [[ $side == ours || $side == refkey ]]; then src=$QENC_SMALL; else src=$QPLAIN_SMALL; fi
      file=$dir/db.db
      cp "$src" "$file" ;;
  esac
  case $side in
    ours)     t=$("${pin[@]}" "$TNQUERY" SQLITECIPHER "$file" "$w" "$PW" 2>"$WORK/q.log") ;;
    ourplain) t=$("${pin[@]}" "$TNQUERY" SQLITECIPHER "$file" "$w" 2>"$WORK/q.log") ;;
    qsqlite)  t=$("${pin[@]}" "$TNQUERY" QSQLITE "$file" "$w" 2>"$WORK/q.log") ;;
    refkey)   t=$("${pin[@]}" "${REFQ[@]}" "$file" "$w" "$PW" 2>"$WORK/q.log") ;;
    refplain) t=$("${pin[@]}" "${REFQ[@]}" "$file" "$w" 2>"$WORK/q.log") ;;
  esac || { cat "$WORK/q.log" >&2; die "$w on $side failed"; }
  case $side in # the file is what the side says it is
    ours|refkey) [[ $(header15 "$file") != "SQLite format 3" ]] || die "$w on $side left a plain file" ;;
    *)           [[ $(header15 "$file") == "SQLite format 3" ]] || die "$w on $side left no plain file" ;;
  esac
  if [[ -z $cpus ]]; then echo "query $w $side $t" >>"$RESULTS"; else echo "$w $cpus $side $t" >>"$RESULTS"; fi
  rm -rf "$dir"
}

if has_part queries; then
  note "queries: making the small table"
  sqlite3 -bail "$QPLAIN_SMALL" <<'SQL'
PRAGMA page_size = 4096;
CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL, n INTEGER NOT NULL);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)
INSERT INTO t SELECT i, hex(randomblob(20 + abs(random()) % 30)), 0 FROM c;
SQL
  cp "$QPLAIN_SMALL" "$QENC_SMALL"
  timed "$WORK/ours.log" $(ours_cmd encrypt "$QENC_SMALL")
  for w in "${QWORKLOADS[@]}"; do
    for ((i = 0; i < QREPS; i++)); do
      for ((k = 0; k < ${#QSIDES[@]}; k++)); do
        query_once "$w" "${QSIDES[(i + k) % ${#QSIDES[@]}]}"
      done
    done
    note "queries: $w done"
  done
fi

# --- the scan, pinned ----------------------------------------------------------
# pinned_once WORKLOAD CPUS SIDE: one run of a tnquery workload on the big
# file on CPUS; records its seconds (inside the process) and the process's
# peak RSS as "WORKLOAD CPUS SIDE seconds" and "... SIDE-rss KiB".
pinned_once() {
  local w=$1 cpus=$2 side=$3 out t rss status
  case $side in
    ours)    out=$("$TNBENCH" run -o "$WORK/pinned.log" taskset -c "$cpus" "$TNQUERY" SQLITECIPHER "$ENC" "$w" "$PW") ;;
    qsqlite) out=$("$TNBENCH" run -o "$WORK/pinned.log" taskset -c "$cpus" "$TNQUERY" QSQLITE "$PLAIN" "$w") ;;
  esac || die "cannot run $w"
  read -r t rss status <<<"$out"
  [[ $status == 0 ]] || { cat "$WORK/pinned.log" >&2; die "$w on $side exited with status $status"; }
  t=$(tail -n 1 "$WORK/pinned.log")
  echo "$w $cpus $side $t" >>"$RESULTS"
  echo "$w $cpus $side-rss $rss" >>"$RESULTS"
}

# pinned_part WORKLOAD...: each workload on each CPU set, the sides interleaved.
pinned_part() {
  local w cpus i
  for w in "$@"; do
    note "$w: pinned to ${SCAN_CPUS// /, then }"
    for ((i = 0; i < QREPS; i++)); do
      for cpus in $SCAN_CPUS; do
        if ((i % 2)); then pinned_once "$w" "$cpus" qsqlite; pinned_once "$w" "$cpus" ours
        else pinned_once "$w" "$cpus" ours; pinned_once "$w" "$cpus" qsqlite; fi
      done
    done
  done
}

has_part scan && pinned_part scan
has_part connect && pinned_part connect connect7

# --- the bulk insert, pinned ---------------------------------------------------
BSIDES=(ours qsqlite refkey refplain ourplain)
if has_part bulk; then
  note "bulk: pinned to ${SCAN_CPUS// /, then }"
  for ((i = 0; i < QREPS; i++)); do
    for cpus in $SCAN_CPUS; do
      for ((k = 0; k < ${#BSIDES[@]}; k++)); do
        query_once bulk "${BSIDES[(i + k) % ${#BSIDES[@]}]}" "$cpus"
      done
    done
  done
fi

# --- opening files --------------------------------------------------------------
OPENS=$WORK/opens.md
if has_part opens; then
  note "opens: files of each profile, right and wrong passwords"
  mkdir -p "$WORK/opens"
  BENCH_REF_OPEN="node $(printf %q "$ROOT/bench/reference.cjs")" \
    "$TNBENCH" opens "$WORK/opens" "$REPS" >"$OPENS" || die "tnbench opens failed"
fi

# --- report -----------------------------------------------------------------
values() { awk -v a="$1" -v b="$2" -v c="$3" '$1 == a && $2 == b && $3 == c { print $4 }' "$RESULTS"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maxof() { sort -g | tail -n 1; }
fastest() { sort -g | head -n 1; }
# The runs of a pinned part (part, width of the side's column, sides...),
# a line a CPU set and side.
every_run() {
  local part=$1 width=$2 c side
  shift 2
  echo
  echo "Every run (seconds):"
  echo
  echo '```'
  for c in $SCAN_CPUS; do
    for side in "$@"; do
      printf "%-5s %-${width}s %s\n" "$c" "$side" "$(values "$part" "$c" "$side" | xargs -r printf '%.3f ')"
    done
  done
  echo '```'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
sec() { printf %.3f "$1"; }
meets() { awk -v v="$1" -v op="$2" -v w="$3" 'BEGIN { ok = (op == "<=") ? v <= w + 1e-9 : v >= w - 1e-9; print ok ? "met" : "MISSED" }'; }

report() {
  local cpu fs pass op o r f rss max_rss=0 speed vs_floor floor_goal floor_name want w q_o q_q q_k q_p ours_cost ref_cost
  local c k d pg cr derivations cores
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  fs=$(df -T "$WORK" | awk 'NR == 2 { print $2 " on " $1 " (mounted at " $7 ")" }')
  echo "# tarnelTool benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo '```'
  echo "machine:  $(nproc --all) CPUs, $(nproc) usable by this run; ${cpu:-unknown CPU}; $(free -g | awk '/^Mem:/ { print $2 }') GiB memory"
  echo "kernel:   $(uname -sr)"
  echo "scratch:  $fs"
  echo "load:     at the start: ${LOAD_START#*load average: }; at the end: $(uptime | sed 's/.*load average: //') (1, 5, 15 min)"
  [[ -z $COMMIT ]] || echo "commit:   $COMMIT"
  echo "versions: SQLite $(sqlite3 -version | awk '{ print $1 }') (system), $(openssl version 2>/dev/null | awk '{ print "OpenSSL " $2 }'), Qt $(qtpaths6 --qt-version 2>/dev/null || echo 6), node $(node --version)," \
       "reference @signalapp/sqlcipher $(node -p "require('$BENCH_REF_ROOT/node_modules/@signalapp/sqlcipher/package.json').version")" \
       "($(node -e "const D=require('$BENCH_REF_ROOT/node_modules/@signalapp/sqlcipher').default; const d=new D(':memory:'); console.log('SQLCipher ' + Object.values(d.prepare('PRAGMA cipher_version').all()[0])[0] + ', SQLite ' + Object.values(d.prepare('SELECT sqlite_version()').all()[0])[0]); d.close()"))"
  echo "database: $SIZE_MIB MiB target; plain $(fsize "$PLAIN") bytes, $ROWS rows; encrypted $(fsize "$ENC") bytes"
  if [[ $OURS == tool ]]; then
    echo "ours:     build/tarnelTool through the SQLITECIPHER driver plug-in (whole process)"
  else
    echo "ours:     NOTE: build/tests/tnsql, the engine's test helper, NOT the tool (driver plug-in missing)"
  fi
  echo "runs:     key operations: median of $REPS after $WARMUP warm-up; queries: median of $QREPS"
  echo '```'
  for pass in all pinned; do
    [[ -n $(values "$pass" encrypt ours) ]] || continue
    echo
    if [[ $pass == all ]]; then
      cores=$(nproc)
      echo "## Key operations at $SIZE_MIB MiB, all $cores cores"
      floor_goal=1.2
    else
      cores=$(taskset -c "$PINNED" nproc)
      echo "## Key operations at $SIZE_MIB MiB, pinned to CPUs $PINNED (taskset -c $PINNED)"
      floor_goal=1.5
    fi
    echo
    echo "Whole processes, seconds; medians. Floor = derivations x kdf + max(copy, crypto): copy is plain VACUUM INTO +"
    echo "fsync for encrypt, copy + fsync for decrypt and re-key; kdf one derivation's 512,002 SHA-512 compressions on one"
    echo "core (encrypt 0, decrypt 1, re-key 2 that nothing overlaps); crypto the per-page crypto x pages, timed on all $cores"
    echo "cores at once."
    echo
    echo "| operation | ours | copy | derivations x kdf | crypto | floor | ours / floor (goal <= ${floor_goal}x) | reference | reference / ours | peak RSS (ours) |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for op in encrypt decrypt rekey; do
      case $op in encrypt) derivations=0 ;; decrypt) derivations=1 ;; rekey) derivations=2 ;; esac
      o=$(values "$pass" $op ours | median)
      f=$(values "$pass" $op floor | median)
      c=$(values "$pass" $op copy | median)
      k=$(values "$pass" $op kdf | median)
      cr=$(values "$pass" $op crypto | median)
      rss=$(values "$pass" $op rss | maxof)
      ((rss > max_rss)) && max_rss=$rss
      vs_floor=$(ratio "$o" "$f")
      if ((WITH_REF)); then
        r=$(values "$pass" $op ref | median)
        speed="$(ratio "$r" "$o")x"
        r=$(sec "$r")
      else
        r=- speed=-
      fi
      echo "| $op | $(sec "$o") | $(sec "$c") | $derivations x $(sec "$k") | $(sec "$cr") | $(sec "$f") |" \
           "${vs_floor}x $(meets "$vs_floor" "<=" $floor_goal) | $r | $speed |" \
           "$(awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }') |"
    done
    k=$(values "$pass" rekey kdf | median)
    d=$(values "$pass" rekey derive | median)
    echo
    echo "One derivation, one core: 512,002 SHA-512 compressions $(sec "$k") s; the engine's derivation $(sec "$d") s" \
         "($(ratio "$d" "$k")x the compressions)."
    echo "Per-page crypto through the engine's codec, one core: encrypt $(values "$pass" encrypt page | median) µs," \
         "decrypt $(values "$pass" decrypt page | median) µs, re-key $(values "$pass" rekey page | median) µs;" \
         "$(($(fsize "$ENC") / 4096)) pages."
    echo
    echo "Every run (seconds; RSS in MiB):"
    echo
    echo '```'
    for op in encrypt decrypt rekey; do
      printf '%-8s ours     %s\n' "$op" "$(values "$pass" $op ours | xargs -r printf '%.3f ')"
      if ((WITH_REF)); then
        printf '%-8s ref      %s\n' "" "$(values "$pass" $op ref | xargs -r printf '%.3f ')"
        printf '%-8s ref in   %s  (in-process, without Node start-up)\n' "" "$(values "$pass" $op refinner | xargs -r printf '%.3f ')"
      fi
      printf '%-8s floor    %s\n' "" "$(values "$pass" $op floor | xargs -r printf '%.3f ')"
      printf '%-8s copy     %s\n' "" "$(values "$pass" $op copy | xargs -r printf '%.3f ')"
      printf '%-8s RSS      ours %s; ref %s\n' "" \
        "$(values "$pass" $op rss | awk '{ printf "%.1f ", $1 / 1024 }')" "$(values "$pass" $op refrss | awk '{ printf "%.1f ", $1 / 1024 }')"
    done
    echo '```'
  done
  if ((max_rss > 0)); then
    echo
    echo "Peak RSS of ours, highest of all runs: $(awk -v k="$max_rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')" \
      "(goal <= 64 MiB: $( ((max_rss <= 64 * 1024)) && echo met || echo MISSED))."
    if ((WITH_REF)) && [[ -n $(values all encrypt ours) ]]; then
      echo "Earlier targets, all cores: encrypt ref/ours >= 1.5x, decrypt >= 3x, re-key >= 5x:" \
        "$(for op in encrypt decrypt rekey; do
             case $op in encrypt) want=1.5 ;; decrypt) want=3 ;; rekey) want=5 ;; esac
             speed=$(ratio "$(values all $op ref | median)" "$(values all $op ours | median)")
             printf '%s %sx %s; ' "$op" "$speed" "$(meets "$speed" ">=" $want)"
           done)"
    fi
  fi
  if [[ -s $OPENS ]]; then
    echo
    echo "## Opening a file: its settings from the password"
    echo
    echo "tarnel::open in the process (it reads the schema) with the password alone, median of $REPS; the reference told the file's profile and page size, in Node's process; files of a few rows made by the engine; seconds."
    echo
    cat "$OPENS"
  fi
  if [[ -n $(values scan "${SCAN_CPUS%% *}" ours) ]]; then
    echo
    echo "## Full scan of the table, pinned (decrypting ahead)"
    echo
    echo "SELECT sum(length(payload)) + sum(length(name)) FROM item through Qt SQL, seconds inside the process, the fastest"
    echo "of $QREPS, the sides interleaved; ours on the encrypted file, QSQLITE on the plain one. Peak RSS: the highest of the"
    echo "process's runs. Goals: ours <= 1.5x QSQLITE on 6 CPUs, <= 2.5x on 2; our peak RSS <= 64 MiB."
    echo
    echo "| CPUs | ours | QSQLITE | ours / QSQLITE | goal | peak RSS ours | peak RSS QSQLITE |"
    echo "|---|---:|---:|---:|---|---:|---:|"
    for c in $SCAN_CPUS; do
      q_o=$(values scan "$c" ours | fastest)
      q_q=$(values scan "$c" qsqlite | fastest)
      k=$(taskset -c "$c" nproc)
      case $k in 2) want=2.5 ;; *) want=1.5 ;; esac
      rss=$(values scan "$c" ours-rss | maxof)
      echo "| $c ($k) | $(sec "$q_o") | $(sec "$q_q") | $(ratio "$q_o" "$q_q")x | <= ${want}x: $(meets "$(ratio "$q_o" "$q_q")" "<=" "$want")," \
           "RSS $( ((rss <= 64 * 1024)) && echo met || echo MISSED) |" \
           "$(awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }') |" \
           "$(values scan "$c" qsqlite-rss | maxof | awk '{ printf "%.1f MiB", $1 / 1024 }') |"
    done
    every_run scan 8 ours qsqlite
  fi
  if [[ -n $(values connect "${SCAN_CPUS%% *}" ours) ]]; then
    echo
    echo "## More connections to an open file (keys shared between connections)"
    echo
    echo "With one connection to the big file open, 7 more through Qt SQL, each opened (ours with the password) to its"
    echo "first row: one after the other (the median of the 7) and all at once, one thread each (until the last has its"
    echo "row). Milliseconds, the fastest of $QREPS. Goal: <= 2 ms to the first row."
    echo
    echo "| CPUs | one after the other: ours | QSQLITE | goal | 7 at once: ours | QSQLITE |"
    echo "|---|---:|---:|---|---:|---:|"
    for c in $SCAN_CPUS; do
      q_o=$(values connect "$c" ours | fastest)
      echo "| $c ($(taskset -c "$c" nproc)) | $(awk -v a="$q_o" 'BEGIN { printf "%.2f", a * 1000 }') |" \
           "$(values connect "$c" qsqlite | fastest | awk '{ printf "%.2f", $1 * 1000 }') |" \
           "$(meets "$q_o" "<=" 0.002) |" \
           "$(values connect7 "$c" ours | fastest | awk '{ printf "%.2f", $1 * 1000 }') |" \
           "$(values connect7 "$c" qsqlite | fastest | awk '{ printf "%.2f", $1 * 1000 }') |"
    done
  fi
  if [[ -n $(values bulk "${SCAN_CPUS%% *}" ours) ]]; then
    echo
    echo "## Bulk insert, pinned (writes in runs)"
    echo
    echo "1,000,000 rows into a new table in one transaction, seconds inside the process, the fastest of $QREPS, the sides"
    echo "interleaved. Added: what encryption adds, ours - QSQLITE (Qt SQL) and the reference keyed - unkeyed (Node)."
    echo "Goal: ours added <= 0.4x the reference's on 6 CPUs. Unkeyed: our driver on a plain file, without a key; ours"
    echo "keyed - unkeyed is what the cipher adds in our own driver, measured as the reference's is."
    echo
    echo "| CPUs | ours | QSQLITE | ours added | ours unkeyed | keyed - unkeyed | reference keyed | reference unkeyed | reference added | ours / reference added | goal |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for c in $SCAN_CPUS; do
      q_o=$(values bulk "$c" ours | fastest)
      q_q=$(values bulk "$c" qsqlite | fastest)
      q_u=$(values bulk "$c" ourplain | fastest)
      q_k=$(values bulk "$c" refkey | fastest)
      q_p=$(values bulk "$c" refplain | fastest)
      k=$(taskset -c "$c" nproc)
      ours_cost=$(awk -v a="$q_o" -v b="$q_q" 'BEGIN { printf "%.3f", a - b }')
      ref_cost=$(awk -v a="$q_k" -v b="$q_p" 'BEGIN { printf "%.3f", a - b }')
      r=$(awk -v a="$ours_cost" -v b="$ref_cost" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }')
      if ((k == 2)); then want="(2 CPUs: no worse than before)"; else want="<= 0.4x: $(meets "$r" "<=" 0.4)"; fi
      echo "| $c ($k) | $(sec "$q_o") | $(sec "$q_q") | $ours_cost s | $(sec "$q_u") |" \
           "$(awk -v a="$q_o" -v b="$q_u" 'BEGIN { printf "%.3f", a - b }') s | $(sec "$q_k") | $(sec "$q_p") | $ref_cost s | ${r}x | $want |"
    done
    every_run bulk 9 "${BSIDES[@]}"
  fi
  if [[ -n $(values query point-warm ours) ]]; then
    echo
    echo "## Everyday queries"
    echo
    echo "Seconds inside the process, after the open and key derivation. Cost of encryption: ours = SQLITECIPHER on the"
    echo "encrypted file / QSQLITE on the plain file (Qt SQL); reference = keyed / unkeyed (Node). Goal: ours <= reference."
    echo "Added: the same as a difference, the seconds encryption adds."
    echo
    echo "| workload | ours | QSQLITE | ours: cost | ours: added | reference keyed | reference unkeyed | reference: cost | reference: added | goal |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    for w in "${QWORKLOADS[@]}"; do
      q_o=$(values query "$w" ours | median)
      q_q=$(values query "$w" qsqlite | median)
      q_k=$(values query "$w" refkey | median)
      q_p=$(values query "$w" refplain | median)
      ours_cost=$(ratio "$q_o" "$q_q")
      ref_cost=$(ratio "$q_k" "$q_p")
      echo "| $w | $(sec "$q_o") | $(sec "$q_q") | ${ours_cost}x | $(awk -v a="$q_o" -v b="$q_q" 'BEGIN { printf "%+.3f s", a - b }') |" \
           "$(sec "$q_k") | $(sec "$q_p") | ${ref_cost}x | $(awk -v a="$q_k" -v b="$q_p" 'BEGIN { printf "%+.3f s", a - b }') |" \
           "$(meets "$ours_cost" "<=" "$ref_cost") |"
    done
    echo
    echo "point-warm: 100,000 point selects by primary key, 64 MiB cache, warmed; point-cold: the same on the big file's"
    echo "table, cache_size=-2000; insert: 200,000 rows in one transaction; wal, rollback: 2,000 single-row transactions"
    echo "(synchronous NORMAL in WAL, FULL with the journal: rollback waits for the disk's flushes, which vary most from"
    echo "run to run on a shared machine); scan: a full scan of the big file's table; update: 20,000 updates by primary key in one"
    echo "transaction; vacuum: VACUUM of the small table's file (8 MB). Cache 2,000 KiB in all but point-warm."
    echo
    echo "Every run (seconds):"
    echo
    echo '```'
    for w in "${QWORKLOADS[@]}"; do
      for side in "${QSIDES[@]}"; do
        printf '%-11s %-9s %s\n' "$w" "$side" "$(values query "$w" "$side" | xargs -r printf '%.3f ')"
      done
    done
    echo '```'
  fi
}

echo
if [[ $RESULTS_FILE == - ]]; then
  report
else
  report | tee "$RESULTS_FILE"
  note "results written to $RESULTS_FILE"
fi
