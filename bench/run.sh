#!/usr/bin/env bash
# Benchmark of the three key operations against the reference engine.
#
#   bench/run.sh [SIZE_MIB]        (default 200)
#
# Builds a plain database of about SIZE_MIB MiB with the sqlite3 shell, then
# for encrypt, decrypt and re-key measures, in one run:
#   ours       tarnelTool as users run it (the whole process), on a fresh copy
#              of the input file each time;
#   reference  the reference engine's route for the same job, run in Node
#              (the whole node process; its in-process time is shown too);
#   copy       copying the input file (read, write, fsync the copy);
#   peak RSS   the tool process's maximum resident set size.
# Each figure is the median of BENCH_REPS runs after BENCH_WARMUP unmeasured
# ones. Before every run the input is copied afresh and fsynced and `sync`
# is run, so every side starts with its input in the page cache and nothing
# dirty to write back. Ours and the reference alternate which goes first.
# Every result is checked (row count and column sums, quick_check on the
# first run, the old password refused after re-key) before it is counted.
#
# Environment:
#   BENCH_REPS=5  BENCH_WARMUP=1    measured and warm-up runs per operation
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
SIZE_MIB=${1:-200}
REPS=${BENCH_REPS:-5}
WARMUP=${BENCH_WARMUP:-1}
PW=bench-old-pass
PW2=bench-new-pass

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "bench: $*" >&2; }

[[ $SIZE_MIB =~ ^[0-9]+$ && $SIZE_MIB -ge 1 ]] || die "size must be a whole number of MiB, got '$SIZE_MIB'"
[[ $REPS =~ ^[0-9]+$ && $REPS -ge 1 ]] || die "BENCH_REPS must be a positive number"
[[ $WARMUP =~ ^[0-9]+$ ]] || die "BENCH_WARMUP must be a number"
command -v sqlite3 >/dev/null || die "the sqlite3 shell is not installed"
command -v node >/dev/null || die "node is not installed"

# --- build ------------------------------------------------------------------
TOOL=$BUILD/tarnelTool
PLUGIN=$BUILD/sqldrivers/libsqlitecipher.so
TNSQL=$BUILD/tests/tnsql
TNBENCH=$BUILD/bench/tnbench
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
  out=$("$TNBENCH" run -o "$log" "$@") || die "cannot run $1"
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
  [[ $(head -c 15 "$1") != "SQLite format 3" ]] || die "$1 is a plain SQLite file, not encrypted"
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
    echo "$op ours $T" >>"$RESULTS"
    echo "$op rss $RSS" >>"$RESULTS"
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
    echo "$op ref $T" >>"$RESULTS"
    echo "$op refrss $RSS" >>"$RESULTS"
    echo "$op refinner ${inner:-nan}" >>"$RESULTS"
  fi
  rm -rf "$dir"
}

run_copy() { # op input measured
  local t
  rm -f "$WORK/copy.db"
  sync
  t=$("$TNBENCH" copy "$2" "$WORK/copy.db") || die "copy failed"
  rm -f "$WORK/copy.db"
  [[ $3 == 1 ]] && echo "$1 copy $t" >>"$RESULTS"
  return 0
}

note "making the encrypted input with our side"
fresh "$WORK/make" "$PLAIN"
timed "$WORK/ours.log" $(ours_cmd encrypt "$WORK/make/in.db")
mv "$WORK/make/in.db" "$ENC"
rm -rf "$WORK/make"
check_encrypted "$ENC" "$PW" 1
note "encrypted input: $(fsize "$ENC") bytes"

for op in encrypt decrypt rekey; do
  if [[ $op == encrypt ]]; then input=$PLAIN; else input=$ENC; fi
  for ((i = 0; i < WARMUP + REPS; i++)); do
    measured=0 full=0
    ((i >= WARMUP)) && measured=1
    ((i == WARMUP)) && full=1
    if ((i % 2 == 0)); then
      run_ours "$op" "$input" $measured $full
      run_ref "$op" "$input" $measured $full
    else
      run_ref "$op" "$input" $measured $full
      run_ours "$op" "$input" $measured $full
    fi
    run_copy "$op" "$input" $measured
    if ((measured)); then note "$op: run $((i - WARMUP + 1))/$REPS done"; else note "$op: warm-up done"; fi
  done
done

# --- report -----------------------------------------------------------------
values() { awk -v op="$1" -v k="$2" '$1 == op && $2 == k { print $3 }' "$RESULTS"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maxof() { sort -g | tail -n 1; }

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
fs=$(df -T "$WORK" | awk 'NR == 2 { print $2 " on " $1 " (mounted at " $7 ")" }')
echo
echo "tarnelTool benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine:  $(nproc) cores (nproc), ${cpu:-unknown CPU}, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory"
echo "scratch:  $WORK, $fs"
if rev=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null); then
  [[ -z $(git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null) ]] || rev+=" (with uncommitted changes in the work tree)"
  echo "commit:   $rev"
fi
echo "database: $SIZE_MIB MiB target; plain $(fsize "$PLAIN") bytes, $ROWS rows; encrypted $(fsize "$ENC") bytes"
if [[ $OURS == tool ]]; then
  echo "ours:     build/tarnelTool through the SQLITECIPHER driver plug-in (whole process)"
else
  echo "ours:     NOTE: build/tests/tnsql, the engine's test helper, NOT the tool (driver plug-in missing)"
fi
echo "ref:      reference engine in Node, sqlcipher_export routes and PRAGMA rekey (whole node process)"
echo "runs:     median of $REPS after $WARMUP warm-up; inputs copied afresh, fsynced and sync'ed before each run"
echo "ratios:   of the medians; ref/ours = how many times faster we are, ours/copy = our time over copy-with-fsync"
echo

if ((SIZE_MIB != 200)); then
  echo "(the targets are set for 200 MB; at $SIZE_MIB MiB fixed costs such as key derivation weigh differently)"
  echo
fi
fmt_row='%-8s %9s %9s %8s %-11s %9s %9s %-10s %10s\n'
printf "$fmt_row" op "ours s" "ref s" ref/ours "target" "copy s" ours/copy "target" "ours RSS"
printf "$fmt_row" -------- --------- --------- -------- ----------- --------- --------- ---------- ----------
max_rss=0
for op in encrypt decrypt rekey; do
  o=$(values $op ours | median)
  r=$(values $op ref | median)
  c=$(values $op copy | median)
  rss=$(values $op rss | maxof)
  ((rss > max_rss)) && max_rss=$rss
  speed=$(awk -v r="$r" -v o="$o" 'BEGIN { printf "%.2f", r / o }')
  vs_copy=$(awk -v c="$c" -v o="$o" 'BEGIN { printf "%.2f", o / c }')
  case $op in
    encrypt) want_speed=1.5 want_copy="" ;;
    decrypt) want_speed=3 want_copy=2 ;;
    rekey)   want_speed=5 want_copy=3 ;;
  esac
  t1=">=${want_speed}x $(awk -v s="$speed" -v w="$want_speed" 'BEGIN { print (s >= w) ? "met" : "MISSED" }')"
  if [[ -n $want_copy ]]; then
    t2="<=${want_copy}x $(awk -v s="$vs_copy" -v w="$want_copy" 'BEGIN { print (s <= w) ? "met" : "MISSED" }')"
  else
    t2="-"
  fi
  printf "$fmt_row" "$op" "$(printf %.3f "$o")" "$(printf %.3f "$r")" "${speed}x" "$t1" \
    "$(printf %.3f "$c")" "${vs_copy}x" "$t2" "$(awk -v k="$rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')"
done
echo
echo "peak RSS of ours, highest of all runs: $(awk -v k="$max_rss" 'BEGIN { printf "%.1f MiB", k / 1024 }')" \
  "(target < 64 MiB: $( ((max_rss < 64 * 1024)) && echo met || echo MISSED))"
echo
echo "every run (seconds; RSS in MiB):"
for op in encrypt decrypt rekey; do
  printf '  %-8s ours     %s\n' "$op" "$(values $op ours | xargs printf '%.3f ')"
  printf '  %-8s ref      %s\n' "" "$(values $op ref | xargs printf '%.3f ')"
  printf '  %-8s ref in   %s  (in-process, without Node start-up)\n' "" "$(values $op refinner | xargs printf '%.3f ')"
  printf '  %-8s copy     %s\n' "" "$(values $op copy | xargs printf '%.3f ')"
  printf '  %-8s RSS      ours %s; ref %s\n' "" \
    "$(values $op rss | awk '{ printf "%.1f ", $1 / 1024 }')" "$(values $op refrss | awk '{ printf "%.1f ", $1 / 1024 }')"
done
