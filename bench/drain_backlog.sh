#!/usr/bin/env bash
# A listener that comes back to a backlog, next to the sqlite3 program on
# the same rows: a spool of ROWS undelivered messages (100,000 by default,
# 200-byte bodies, made by the tamsel binary and filled by sqlite3), copied
# once for each side. sqlite3 selects and marks them in one BEGIN IMMEDIATE
# transaction, its output thrown away; `tamsel poll <id> listen` prints them
# into a pipe until the last line is read, and is timed until it has ended
# (the marks of its last lines made, its WAL cut back). ROUNDS rounds (3 by
# default) each time both; the medians, their ratio (target at most 3x) and
# the listener's peak resident memory (target at most 16 MB) are printed.
# Then one more drain beside a hook's claim taken again and again
# (history_bench's ClaimBehindADrain): how long a hook waits behind the
# listener.
#
#   bench/drain_backlog.sh [ROWS] [ROUNDS]
#
# TAMSEL_BIN names another tamsel binary to time (an older build); the
# release build of this tree is built in any case (its benchmarks run), and
# timed by default.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-100000}
rounds=${2:-3}
dir=$(scripts/build release)
bench=$(realpath "$dir/bench")
tamsel=$(realpath "${TAMSEL_BIN:-$dir/src/tamsel}")
command -v sqlite3 >/dev/null || { echo "drain_backlog: sqlite3 is not installed" >&2; exit 1; }

scratch=$(mktemp -d /tmp/tamsel-drain-XXXXXX)
listener=
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export VMR_HOME=$scratch/vmr HOME=$scratch CLAUDE_CONFIG_DIR=$scratch/claude TZ=UTC LC_ALL=C

# The spool as the binary makes it (one deferred row, which neither side
# takes), then the backlog added in one transaction.
template=$scratch/template
echo "made by the binary" | "$tamsel" send --deferred backlog >/dev/null
mv "$VMR_HOME/tamselery/backlog" "$template"
sqlite3 "$template/spool.db" >/dev/null <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO messages (from_id, body, created_at, deferred, delivered)
SELECT 'alice', substr('message ' || i || ' ' || printf('%.200c', 'x'), 1, 200), 1700000000, 0, 0 FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL

now() { date +%s.%N; }
# fresh NAME: a copy of the backlog as the perch NAME; gives its folder.
fresh() {
  local perch=$VMR_HOME/tamselery/$1
  rm -rf "$perch"
  mkdir -p "$VMR_HOME/tamselery"
  cp -r "$template" "$perch"
  echo "$perch"
}

sqlite_times=() listener_times=() printed_times=() peaks=()
for round in $(seq "$rounds"); do
  perch=$(fresh sql)
  t0=$(now)
  sqlite3 "$perch/spool.db" >/dev/null <<'SQL'
PRAGMA busy_timeout = 5000;
BEGIN IMMEDIATE;
SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id;
UPDATE messages SET delivered = 1 WHERE delivered = 0 AND deferred = 0;
COMMIT;
SQL
  sqlite_times+=("$(echo "$(now) - $t0" | bc)")

  perch=$(fresh listen)
  fifo=$scratch/out
  rm -f "$fifo"
  mkfifo "$fifo"
  t0=$(now)
  "$tamsel" poll listen listen >"$fifo" 2>"$scratch/err" &
  listener=$!
  lines=$(head -n "$rows" <"$fifo" | grep -c '^<EVENT type="msg" from="alice">message ' || true)
  printed=$(echo "$(now) - $t0" | bc)
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$listener/status")
  # Timed to the listener's end: the marks of its last piece and the WAL
  # cut back when the drain ends count, as sqlite3's commit and close do.
  kill "$listener"
  wait "$listener" 2>/dev/null || true
  took=$(echo "$(now) - $t0" | bc)
  listener=
  if [ "$lines" -ne "$rows" ]; then
    echo "drain_backlog: the listener printed $lines of $rows messages" >&2
    cat "$scratch/err" >&2
    exit 1
  fi
  undelivered=$(sqlite3 "$perch/spool.db" "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0")
  [ "$undelivered" -eq 0 ] || { echo "drain_backlog: $undelivered rows left undelivered" >&2; exit 1; }
  listener_times+=("$took") printed_times+=("$printed") peaks+=("$peak")
  printf 'round %d: sqlite3 %.3f s, listener %.3f s (the last line at %.3f s), peak %d kB\n' \
    "$round" "${sqlite_times[-1]}" "$took" "$printed" "$peak" >&2
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
s=$(median "${sqlite_times[@]}")
l=$(median "${listener_times[@]}")
last=$(median "${printed_times[@]}")
p=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
echo "binary: $tamsel"
printf 'backlog of %d rows, median of %d rounds\n' "$rows" "$rounds"
printf 'sqlite3 select and mark:   %7.3f s\n' "$s"
printf 'listener prints them all:  %7.3f s  (%.0f messages/s; the last line at %.3f s)\n' \
  "$l" "$(echo "$rows / $l" | bc -l)" "$last"
printf 'listener / sqlite3:        %7.2fx (target at most 3x)\n' "$(echo "$l / $s" | bc -l)"
printf 'listener peak RSS:         %7.1f MB (target at most 16 MB)\n' "$(echo "$p / 1024" | bc -l)"

# How long a hook of the same perch waits for its claim behind the drain.
TAMSEL_BIN=$tamsel "$bench/history_bench" --benchmark_filter="ClaimBehindADrain/$rows" \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { c = $i; gsub(/"/, "", c); col[c] = i } ; next }
    $1 ~ /ClaimBehindADrain/ {
      printf "a hook behind the drain:   %7.1f ms median wait for the claim, %.1f ms at most, %d of %d takes gave up (after 50 ms)\n",
        $col["median_wait_ms"], $col["max_wait_ms"], $col["gave_up"], $col["claims"] + $col["gave_up"]
    }'
