// The perch record is read for every perch a listing or a hook looks at:
// how long one strict read and one write take.

#include <benchmark/benchmark.h>

#include <string>

#include "common/perch/types.hpp"

namespace {

const std::string kRecord =
    R"({"tamsel_id":"pemrose","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":4242,)"
    R"("session_id":"5f0c4d6e-0a1b-4c2d-9e8f-0123456789ab","state":"live","parent_pid":4100,)"
    R"("cwd":"/home/u/src/tamsel","project_history":[{"name":"tamsel","branch":"main",)"
    R"("first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})";

void BM_InfoJsonDeserialize(benchmark::State& state) {
  for (auto _ : state) {
    auto info = tamsel::InfoJson::deserialize(kRecord);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_InfoJsonDeserialize);

void BM_InfoJsonSerialize(benchmark::State& state) {
  const auto info = *tamsel::InfoJson::deserialize(kRecord);
  for (auto _ : state) {
    auto text = info.serialize();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_InfoJsonSerialize);

}  // namespace
