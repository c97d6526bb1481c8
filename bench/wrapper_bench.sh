#!/usr/bin/env bash
# Times one message through a live psyche wrapper (its inner poll, the turn
# with a stand-in `claude` that answers at once, the REPLY's delivery) and the
# stand-in's run alone. Prints both medians and their difference: what the
# wrapper costs per message, the model's turn excluded.
set -euo pipefail
"$(dirname "$0")/process_medians.sh" wrapper_bench |
  awk '
    { ms[$1] = $2 }
    END {
      printf "\nmedian per message: %.2f ms through the wrapper, %.2f ms of it the stand-in claude\n",
        ms["WrapperMessageProcess"], ms["FakeClaudeProcess"]
      printf "wrapper cost per message (turn excluded): %.2f ms\n",
        ms["WrapperMessageProcess"] - ms["FakeClaudeProcess"]
    }'
