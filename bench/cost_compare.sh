#!/usr/bin/env bash
# What a message, an idle listener, a backlog, a prompt and a send cost, for
# this tree's release binary beside another one (an older build), run side
# by side so that a shared machine weighs on both alike: the whole-process
# cases of history_bench and hooks_bench, ROUNDS times each in turn (the
# median of the rounds is shown), the idle listener and the backlog once,
# then syscalls.sh for each. Prints one table: the case, the other binary,
# this one, and this one over the other.
#
#   bench/cost_compare.sh OTHER_TAMSEL_BINARY [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/cost_compare.sh OTHER_TAMSEL_BINARY [ROUNDS]" >&2; exit 2; }
dir=$(scripts/build release)
before=$(realpath "$1")
after=$(realpath "$dir/src/tamsel")
rounds=${2:-3}
out=$(mktemp -d /tmp/tamsel-compare-XXXXXX)
trap '[ -n "${KEEP:-}" ] && echo "kept: $out" >&2 || rm -rf "$out"' EXIT

# bench SIDE FILE PROGRAM FILTER: one run of a bench program as CSV.
bench() {
  local bin=$before
  [ "$1" = after ] && bin=$after
  TAMSEL_BIN=$bin "$dir/bench/$3" --benchmark_filter="$4" --benchmark_format=csv \
    >"$out/$1.$2.csv" 2>/dev/null
}

# summarise FOLDER: the table of the CSVs and syscalls.sh reports in FOLDER,
# named SIDE.CASE.csv and SIDE.sys.
summarise() {
  awk -F, '
  # One value a row of the CSVs: SIDE|BENCHMARK|COLUMN, a list over the rounds.
  FNR == 1 {
    split(FILENAME, parts, "/"); side = parts[length(parts)]; sub(/\..*/, "", side)
    for (i = 1; i <= NF; i++) { column[i] = $i; gsub(/"/, "", column[i]) }
    sys = FILENAME ~ /\.sys$/
  }
  sys {
    if (match($0, /^flushes per spooled send: [0-9.]+/)) put(side, "sys", "send_flushes", word($0, 5))
    if (match($0, /^flushes per poll --once: [0-9.]+/)) put(side, "sys", "poll_flushes", word($0, 5))
    if (match($0, /^flushes per direct send/)) put(side, "sys", "lookup_flushes", word($0, 9))
    if (match($0, /^one prompt with the sync on:/)) put(side, "sys", "prompt_processes", word($0, 7))
    if (match($0, /^one prompt.s pull:/)) { put(side, "sys", "pull_programs", word($0, 4)); put(side, "sys", "pull_cpu_ms", word($0, 10)) }
    next
  }
  FNR > 1 && $1 ~ /^"BM_/ {
    name = $1; gsub(/"/, "", name); sub(/^BM_/, "", name); sub(/\/(iterations|manual_time|repeats).*$/, "", name)
    for (i = 2; i <= NF; i++) if ($i != "") put(side, name, column[i], $i)
  }
  function word(line, n,   w) { split(line, w, /[ (]+/); return w[n] }
  function put(s, n, c, v,   k) { k = s "|" n "|" c; count[k]++; value[k, count[k]] = v + 0 }
  function median(k,   n, i, j, t, a) {
    n = count[k]; if (!n) return ""
    for (i = 1; i <= n; i++) a[i] = value[k, i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function row(label, name, col, scale,   b, a) {
    b = median("before|" name "|" col); a = median("after|" name "|" col)
    if (b == "" || a == "") return
    printf "| %-46s | %10.3f | %10.3f | %7s |\n", label, b * scale, a * scale, (b == 0 ? "-" : sprintf("%.2fx", a / b))
  }
  function growth(label, name, col,   z, h) {
    z = median("after|" name "/0|" col); h = median("after|" name "/100000|" col)
    if (z == "" || h == "" || z == 0) return
    printf "| %-46s | %10s | %10.3f | %7s |\n", label " (after, 100,000 / 0)", "", h / z, ""
  }
  END {
    printf "| %-46s | %10s | %10s | %7s |\n", "case", "before", "after", "ratio"
    printf "|%s|%s|%s|%s|\n", "------------------------------------------------", "------------", "------------", "---------"
    split("0 10000 100000", rows, " ")
    for (r = 1; r <= 3; r++) row("poll --once, median ms, " rows[r] " rows", "PollOnceOneWaiting/" rows[r], "median_ms", 1)
    for (r = 1; r <= 3; r++) row("poll --once, CPU ms, " rows[r] " rows", "PollOnceOneWaiting/" rows[r], "cpu_ms", 1)
    growth("poll --once median", "PollOnceOneWaiting", "median_ms")
    growth("poll --once CPU", "PollOnceOneWaiting", "cpu_ms")
    for (r = 1; r <= 3; r++) row("hook-check, median ms, " rows[r] " rows", "HookCheckOneWaiting/" rows[r], "median_ms", 1)
    for (r = 1; r <= 3; r++) row("hook-check, CPU ms, " rows[r] " rows", "HookCheckOneWaiting/" rows[r], "cpu_ms", 1)
    growth("hook-check median", "HookCheckOneWaiting", "median_ms")
    growth("hook-check CPU", "HookCheckOneWaiting", "cpu_ms")
    for (r = 1; r <= 3; r++) row("listener, messages/s, " rows[r] " rows", "ListenerMessages/" rows[r], "items_per_second", 1)
    for (r = 1; r <= 3; r++) row("listener, CPU ms a message, " rows[r] " rows", "ListenerMessages/" rows[r], "listener_cpu_ms", 1)
    growth("listener messages/s", "ListenerMessages", "items_per_second")
    row("idle listener, CPU ms in 10 s, 100000 rows", "IdleListenerCpu/100000", "cpu_ms", 1)
    row("idle listener, wake-ups in 10 s, 100000 rows", "IdleListenerCpu/100000", "wakeups", 1)
    row("drain of 100000 rows, peak RSS MB", "DrainBacklog/100000", "peak_rss_kb", 1 / 1024)
    row("drain of 100000 rows, messages/s", "DrainBacklog/100000", "messages_per_s", 1)
    row("/bin/true, mean ms", "TrueProcess", "real_time", 1)
    row("hook-prompt sync on, mean ms", "HookPromptProcessSyncOn", "real_time", 1)
    for (s = 1; s <= 2; s++) {
      side = s == 1 ? "before" : "after"
      t[side] = median(side "|TrueProcess|real_time"); p[side] = median(side "|HookPromptProcessSyncOn|real_time")
    }
    if (t["before"] && t["after"] && p["before"] && p["after"])
      printf "| %-46s | %10.3f | %10.3f | %6.2fx |\n", "hook-prompt sync on / /bin/true", p["before"] / t["before"], p["after"] / t["after"], (p["after"] / t["after"]) / (p["before"] / t["before"])
    row("one prompt with sync on, processes", "sys", "prompt_processes", 1)
    row("programs of the pull of one prompt", "sys", "pull_programs", 1)
    row("CPU ms of the pull of one prompt", "sys", "pull_cpu_ms", 1)
    row("flushes per spooled send", "sys", "send_flushes", 1)
    row("flushes per read-only registry lookup", "sys", "lookup_flushes", 1)
    row("flushes per poll --once", "sys", "poll_flushes", 1)
  }' "$1"/*.csv "$1"/*.sys
}

for round in $(seq "$rounds"); do
  for side in after before; do
    echo "round $round: $side" >&2
    # One program a case: its CSV holds one set of counters.
    for case in PollOnceOneWaiting HookCheckOneWaiting ListenerMessages; do
      bench "$side" "$case$round" history_bench "$case"
    done
    bench "$side" "hooks$round" hooks_bench '^BM_(TrueProcess|HookPromptProcessSyncOn)(/|$)'
  done
done
for side in after before; do
  echo "idle listener and backlog: $side" >&2
  bench "$side" idle history_bench 'IdleListenerCpu/100000'
  bench "$side" backlog history_bench 'DrainBacklog/100000'
  bench/syscalls.sh "$([ "$side" = after ] && echo "$after" || echo "$before")" >"$out/$side.sys"
done

echo "before: $before"
echo "after:  $after"
summarise "$out"
