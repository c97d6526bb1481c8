// Parsing the command lines that run on every prompt and every wrapper turn.

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "cli/parse.hpp"

namespace {

// The views point at string literals, so they stay valid across every iteration. Each iteration
// parses the same words from scratch, and DoNotOptimize keeps the parsed result from being dropped
// as unused.
void parse_words(benchmark::State& state, std::vector<std::string_view> args) {
  for (auto _ : state) {
    // The span views the vector's elements without copying them.
    auto cli = tamsel::cli::parse_command_line(std::span<const std::string_view>(args));
    benchmark::DoNotOptimize(cli);
  }
}

void BM_HookPrompt(benchmark::State& state) { parse_words(state, {"tamsel", "hook-prompt"}); }
BENCHMARK(BM_HookPrompt);

void BM_SyncPullAsync(benchmark::State& state) {
  parse_words(state, {"tamsel", "sync-pull-async", "--agent", "pemrose", "--project", "tarvik"});
}
BENCHMARK(BM_SyncPullAsync);

void BM_WrapperInnerPoll(benchmark::State& state) {
  // Mixes positional words, flags that take values and a bare flag, so the parse covers each kind.
  parse_words(state, {"tamsel", "poll", "t-psyche", "listen", "--psyche", "--parent", "t",
                      "--pulse-interval", "1200", "--once"});
}
BENCHMARK(BM_WrapperInnerPoll);

void BM_LiveAmendSignoff(benchmark::State& state) {
  parse_words(state, {"tamsel", "live", "amend-signoff", "pemrose", "more", "notes", "--here"});
}
BENCHMARK(BM_LiveAmendSignoff);

}  // namespace
