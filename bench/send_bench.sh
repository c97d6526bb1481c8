#!/usr/bin/env bash
# Times whole `tamsel send` processes, to a listening receiver and to the
# spool, next to their floors: /bin/true, and the sqlite3 program inserting
# the same row into a spool. Prints each median and the two ratios with
# their targets (spool within 1.5x of sqlite3, listener within 4x of true).
set -euo pipefail
"$(dirname "$0")/process_medians.sh" send_bench |
  awk '
    { ms[$1] = $2 }
    END {
      printf "\nmedian per process: true %.2f ms, sqlite3 insert %.2f ms, send to spool %.2f ms, send to listener %.2f ms\n",
        ms["TrueProcess"], ms["Sqlite3InsertProcess"], ms["SendProcessToSpool"], ms["SendProcessToListener"]
      printf "send to spool / sqlite3 insert: %.2fx (target at most 1.5x)\n", ms["SendProcessToSpool"] / ms["Sqlite3InsertProcess"]
      printf "send to listener / true:        %.2fx (target at most 4x)\n", ms["SendProcessToListener"] / ms["TrueProcess"]
    }'
