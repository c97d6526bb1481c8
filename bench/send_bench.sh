#!/usr/bin/env bash
# Times whole `tamsel send` processes, to a listening receiver and to the
# spool, next to their floors: /bin/true, and the sqlite3 program inserting
# the same row into a spool. Prints each median and the two ratios with
# their targets (spool within 1.5x of sqlite3, listener within 4x of true).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(scripts/build release)
"$dir/bench/send_bench" --benchmark_filter='Process' --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="${MIN_TIME:-0.5}" |
  tee /dev/stderr |
  awk '
    $1 ~ /_median$/ {
      t = $2; if ($3 == "us") t /= 1000; if ($3 == "ns") t /= 1000000
      name = $1; sub(/^BM_/, "", name); sub(/_median$/, "", name); ms[name] = t
    }
    END {
      printf "\nmedian per process: true %.2f ms, sqlite3 insert %.2f ms, send to spool %.2f ms, send to listener %.2f ms\n",
        ms["TrueProcess"], ms["Sqlite3InsertProcess"], ms["SendProcessToSpool"], ms["SendProcessToListener"]
      printf "send to spool / sqlite3 insert: %.2fx (target at most 1.5x)\n", ms["SendProcessToSpool"] / ms["Sqlite3InsertProcess"]
      printf "send to listener / true:        %.2fx (target at most 4x)\n", ms["SendProcessToListener"] / ms["TrueProcess"]
    }'
