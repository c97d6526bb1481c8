#!/usr/bin/env bash
# Times whole `stop --all` processes over a home of 200 perches that are up,
# beside `list --all` of the same home, and `cleanup-session` of 100 of
# them: once where the listeners ended in order, once where they died.
# Prints each median and the ratio of stop to list (target at most 1x).
set -euo pipefail
"$(dirname "$0")/process_medians.sh" stop_bench |
  awk '
    { ms[$1] = $2 }
    END {
      n = split("Ended Died", kind, " ")
      for (i = 1; i <= n; i++) {
        k = kind[i]
        printf "\nlisteners %s, 200 perches: list --all %.2f ms, stop --all %.2f ms, cleanup-session of 100 %.2f ms\n",
          tolower(k), ms[k "ListAllProcess"], ms[k "StopAllProcess"], ms[k "CleanupSessionProcess"]
        printf "stop --all / list --all: %.2fx (target at most 1x)\n", ms[k "StopAllProcess"] / ms[k "ListAllProcess"]
      }
    }'
