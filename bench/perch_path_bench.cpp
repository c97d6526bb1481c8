// The id checks, and the parse and perch-path resolution, that every hook call runs.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"

namespace {

void BM_IdIsValid(benchmark::State& state) {
  const std::string id = "tarvik-psyche-w12";
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::id_is_valid(id));
}
BENCHMARK(BM_IdIsValid);

void BM_Classify(benchmark::State& state) {
  const std::string id = "tarvik-psyche-w12";
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::classify(id));
}
BENCHMARK(BM_Classify);

// Points VMR_HOME at a scratch directory under the temp directory so that resolution runs against
// a home that exists. The directory is removed after the loop.
void BM_ResolvePerchRoot(benchmark::State& state) {
  const auto home = std::filesystem::temp_directory_path() / "tamsel-bench-home";
  std::filesystem::create_directories(home);
  ::setenv("VMR_HOME", home.c_str(), 1);
  for (auto _ : state) {
    // The parse sits inside the loop, so each timing includes it as well as the resolution. `*id`
    // relies on the parse succeeding.
    const auto id = tamsel::AgentId::parse("tarvik-psyche");
    benchmark::DoNotOptimize(tamsel::resolve_perch_root(*id));
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ResolvePerchRoot);

}  // namespace
