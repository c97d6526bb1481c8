#!/usr/bin/env bash
# Times every hook as a whole `tamsel` process next to /bin/true (the hooks
# run on every session start, prompt and tool use). Prints each median and
# its ratio to true, with the target (at most 4x).
set -euo pipefail
"$(dirname "$0")/process_medians.sh" hooks_bench |
  awk '
    { ms[$1] = $2; if ($1 != "TrueProcess") order[++n] = $1 }
    END {
      printf "\nmedian per process: true %.2f ms\n", ms["TrueProcess"]
      for (i = 1; i <= n; i++)
        printf "%-34s %6.2f ms  %5.2fx true (target at most 4x)\n", order[i], ms[order[i]], ms[order[i]] / ms["TrueProcess"]
    }'
