// What it costs to take many perches offline. Whole processes over a home
// of 200 flat perches that are up: `stop --all` beside `list --all` of the
// same home, its floor, and `cleanup-session` of a session that holds 100
// of them. Two homes: in one the listeners ended in order (each record says
// "BUSY", the registry holds no row), in the other they died (each record
// and registry row names a process that has ended, so that a stop marks
// every record "BUSY", one durable write each). Each record names the
// session's Claude Code process too, which is this bench process under a
// name such as Claude Code's, so that the listing keeps each perch up as
// served. A stop and a clean-up take the perches offline: before each of
// their runs the home is set up again, untimed.
//
//   build/release/bench/stop_bench [--benchmark_filter=...]
//   bench/stop_bench.sh    (the medians and the ratios of stop to list)
//
// TAMSEL_BIN names another tamsel binary to time (an older build, say).

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_home.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/spawn.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kPerches = 200;
constexpr int kSessionPerches = 100;  // the first ones hold the cleaned session
constexpr const char* kSession = "bench-session";

// The id of a process that has ended: what a listener that died leaves in
// its record and its registration.
std::uint32_t ended_pid() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

tamsel::bench::BenchHome& scratch() {
  static tamsel::bench::BenchHome instance;
  return instance;
}

class Home {
 public:
  // `died`: the listeners died, else they ended in order.
  explicit Home(bool died)
      : root_(scratch().home / (died ? "died" : "ended")), died_(died), dead_(ended_pid()) {
    if (::prctl(PR_SET_NAME, "claude-bench") != 0) throw std::runtime_error("cannot rename");
    const fs::path perches = root_ / "tamselery";
    fs::create_directories(perches);
    for (int i = 0; i < kPerches; ++i) perches_.push_back(perches / ("self" + std::to_string(i)));
    auto registry = tamsel::open_registry(perches);
    if (!registry) throw std::runtime_error("cannot open the registry");
    for (const fs::path& perch : perches_) {
      if (!died_) break;
      auto row = registry->prepare(
          "INSERT INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:1', ?2, '')");
      row->bind(1, perch.filename().string()).bind(2, std::int64_t{dead_});
      (void)row->run();
    }
    set_up();
    run({"list", "--all"});  // the spools that a listing makes, made once
  }

  // Every perch up, its record as its listener left it.
  void set_up() const {
    for (std::size_t i = 0; i < perches_.size(); ++i) {
      fs::create_directories(perches_[i]);
      const std::string pid = died_ ? std::to_string(dead_) : "\"BUSY\"";
      std::ofstream(perches_[i] / "info.json")
          << R"({"tamsel_id":")" << perches_[i].filename().string()
          << R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" << pid
          << R"(,"session_id":")" << (i < kSessionPerches ? kSession : "other")
          << R"(","state":"listener","parent_pid":)" << ::getpid() << "}";
      std::ofstream(perches_[i] / "ready") << "";
    }
  }

  bool run(const std::vector<std::string>& args) const {
    tamsel::ChildOptions options;
    options.set_env = {{"VMR_HOME", root_.string()}};
    auto r = tamsel::run_program(scratch().tamsel, args, options);
    return r && r->exit_code == 0;
  }

 private:
  fs::path root_;
  bool died_;
  std::uint32_t dead_;
  std::vector<fs::path> perches_;
};

const Home& home(bool died) {
  static const Home ended(false), dead(true);
  return died ? dead : ended;
}

void list_all(benchmark::State& state, bool died) {
  const Home& h = home(died);
  h.set_up();  // up again after a stop or a clean-up that ran before
  for (auto _ : state) {
    if (!h.run({"list", "--all"})) state.SkipWithError("list --all failed");
  }
}

// The command timed with the home set up again before each run.
void on_fresh_home(benchmark::State& state, bool died, const std::vector<std::string>& args) {
  const Home& h = home(died);
  for (auto _ : state) {
    state.PauseTiming();
    h.set_up();
    state.ResumeTiming();
    if (!h.run(args)) state.SkipWithError("the command failed");
  }
}

void BM_EndedListAllProcess(benchmark::State& state) { list_all(state, false); }
void BM_EndedStopAllProcess(benchmark::State& state) {
  on_fresh_home(state, false, {"stop", "--all"});
}
void BM_EndedCleanupSessionProcess(benchmark::State& state) {
  on_fresh_home(state, false, {"cleanup-session", kSession});
}
void BM_DiedListAllProcess(benchmark::State& state) { list_all(state, true); }
void BM_DiedStopAllProcess(benchmark::State& state) {
  on_fresh_home(state, true, {"stop", "--all"});
}
void BM_DiedCleanupSessionProcess(benchmark::State& state) {
  on_fresh_home(state, true, {"cleanup-session", kSession});
}
BENCHMARK(BM_EndedListAllProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndedStopAllProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndedCleanupSessionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiedListAllProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiedStopAllProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiedCleanupSessionProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
