// The process questions that hooks ask on every call (the session's Claude
// Code process, whether a recorded process lives, the hook message block),
// and what one captured child costs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/perch/ancestry.hpp"
#include "common/claude/hook_output.hpp"
#include "common/perch/spawn.hpp"
#include "platform/process.hpp"

namespace {

void BM_GetParentPid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::get_parent_pid());
}
BENCHMARK(BM_GetParentPid);

void BM_IsProcessAlive(benchmark::State& state) {
  const auto self = tamsel::platform::current_pid();
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::is_process_alive(self));
}
BENCHMARK(BM_IsProcessAlive);

void BM_FormatTamselMessages(benchmark::State& state) {
  std::vector<tamsel::HookMessage> messages;
  for (int i = 0; i < 20; ++i) {
    messages.push_back({"tarvik-psyche", std::string(400, 'x') + " <b> & \"q\""});
  }
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::format_tamsel_messages(messages));
}
BENCHMARK(BM_FormatTamselMessages);

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::run_program("/bin/true", {}));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
