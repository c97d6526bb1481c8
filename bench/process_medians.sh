#!/usr/bin/env bash
# Runs the whole-process benchmarks (names holding "Process") of one bench
# program of the release build, its report on stderr, and prints one line a
# benchmark on stdout: the name without "BM_" and its median in ms.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(scripts/build release)
"$dir/bench/$1" --benchmark_filter='Process' --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="${MIN_TIME:-0.5}" |
  tee /dev/stderr |
  awk '
    $1 ~ /_median$/ {
      t = $2; if ($3 == "us") t /= 1000; if ($3 == "ns") t /= 1000000
      name = $1; sub(/^BM_/, "", name); sub(/_median$/, "", name); sub(/\/.*$/, "", name)
      printf "%s %.4f\n", name, t
    }'
