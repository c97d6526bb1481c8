// One doctor report over a home of 200 perches (Selfs with their psyches and
// workers, a registry row each Self) and 50 agent worktrees: every check of a
// real run, git children included. Without --fix, so every iteration sees
// the same home.
//
//   build/release/bench/doctor_bench [--benchmark_repetitions=N ...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "tamsel/doctor/doctor.hpp"

namespace {

namespace fs = std::filesystem;

void perch(const fs::path& dir, const std::string& state, bool ready) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json")
      << R"({"tamsel_id":")" << dir.filename().string()
      << R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":4294967295,)"
      << R"("session_id":"","state":")" << state << R"("})";
  if (ready) std::ofstream(dir / "ready") << "";
}

// The scratch home, made once for the whole program and removed at its end.
struct ScratchHome {
  fs::path dir;
  ~ScratchHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& home() {
  static const ScratchHome root{[] {
    std::string pattern = "/tmp/tamsel-doctor-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path dir(pattern);
    setenv("VMR_HOME", (dir / "vmr").c_str(), 1);
    setenv("COMPUTERNAME", "BENCHBOX", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const fs::path perches = tamsel::tamselery_dir();
    for (int i = 0; i < 80; ++i) {  // 80 Selfs, 80 psyches, 40 workers
      const std::string self = "self" + std::to_string(i);
      perch(perches / self, "listener", i % 2 == 0);
      perch(perches / self / "nested" / (self + "-psyche"), "psyche", i % 3 == 0);
      if (i < 40) perch(perches / self / "nested" / (self + "-w1"), "working", false);
      (void)tamsel::register_agent(tamsel::AgentId::parse(self).value(), "127.0.0.1:1", 4294967295u,
                                   perches);
    }
    for (int i = 0; i < 50; ++i) {
      if (!tamsel::ensure_agent_worktree("agent" + std::to_string(i))) {
        throw std::runtime_error("cannot make a worktree");
      }
    }
    (void)tamsel::doctor_result(false);  // spools made on the first run
    return dir;
  }()};
  return root.dir;
}

void BM_DoctorReport(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto report = tamsel::doctor_result(false);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_DoctorReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
