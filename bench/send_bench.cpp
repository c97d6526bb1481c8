// What one message costs the sender. Whole `tamsel send` processes, to a
// listener and to the spool, beside the floors they are measured against:
// /bin/true, and the sqlite3 program inserting the same row into a spool.
// Then the same two roads in-process, without the process around them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/messaging/deliver.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/spawn.hpp"
#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "bench_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Setting = tamsel::bench::BenchHome;

// The home is built on the first call and shared by every benchmark in this process. Benchmarks
// that use none of its fields still call this so that the home exists before they are timed.
Setting& setting() {
  static Setting s;
  return s;
}

// A listener for `id` that takes every frame until it goes away.
class Receiver {
 public:
  // Members are built in declaration order: listener_, stop_, received_, then thread_. So the
  // thread starts only after the listener is bound and both atomics are set. `value()` throws when
  // the id does not parse or the bind fails.
  explicit Receiver(const std::string& id)
      : listener_(
            std::move(tamsel::Listener::bind(tamsel::AgentId::parse(id).value(), 100ms).value())),
        thread_([this] {
          while (!stop_) {
            // Each wait ends after at most 100 ms, so the loop rechecks stop_ at least that often.
            // Destruction can therefore take up to about that long.
            if (auto incoming = listener_.blocking_until(std::chrono::steady_clock::now() + 100ms)) {
              incoming->acknowledge();
              ++received_;
            }
          }
        }) {}
  ~Receiver() {
    // Set before the join so the thread leaves its loop after its current wait.
    stop_ = true;
    thread_.join();
  }
  long received() const { return received_; }

 private:
  tamsel::Listener listener_;
  std::atomic<bool> stop_{false};
  // Atomic because the thread increments it while received() reads it from the benchmark thread.
  std::atomic<long> received_{0};
  std::thread thread_;
};

// A start failure or a nonzero exit marks the benchmark as errored. An input is set on the options
// only when it is non-empty.
void run_or_fail(benchmark::State& state, const std::string& program,
                 const std::vector<std::string>& args, const std::string& input = {}) {
  tamsel::ChildOptions options;
  if (!input.empty()) options.input = input;
  auto r = tamsel::run_program(program, args, options);
  if (!r || r->exit_code != 0) state.SkipWithError((program + " failed").c_str());
}

void BM_TrueProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) run_or_fail(state, "/bin/true", {});
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond);

void BM_Sqlite3InsertProcess(benchmark::State& state) {
  setting();
  const fs::path perch = tamsel::tamselery_dir() / "sqlite3-target";
  (void)tamsel::open_spool_at(perch);  // the same table, in WAL mode
  const std::string db = (perch / "spool.db").string();
  for (auto _ : state) {
    run_or_fail(state, "sqlite3",
                {db,
                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                 "VALUES ('alice', 'hello world', 1700000000, 0, 0)"});
  }
}
BENCHMARK(BM_Sqlite3InsertProcess)->Unit(benchmark::kMillisecond);

void BM_SendProcessToSpool(benchmark::State& state) {
  const std::string tamsel = setting().tamsel;
  for (auto _ : state) run_or_fail(state, tamsel, {"send", "spooled-bob", "alice"}, "hello world");
}
BENCHMARK(BM_SendProcessToSpool)->Unit(benchmark::kMillisecond);

void BM_SendProcessToListener(benchmark::State& state) {
  const std::string tamsel = setting().tamsel;
  // Bound before the loop, so every timed send finds the listener already in place. The counter
  // afterwards shows how many frames reached it.
  Receiver receiver("listening-bob");
  for (auto _ : state) run_or_fail(state, tamsel, {"send", "listening-bob", "alice"}, "hello world");
  state.counters["received"] = static_cast<double>(receiver.received());
}
BENCHMARK(BM_SendProcessToListener)->Unit(benchmark::kMillisecond);

void BM_DeliverToSpool(benchmark::State& state) {
  setting();
  // No listener is bound for bob-in here, unlike carol-in in the next benchmark.
  const auto bob = tamsel::AgentId::parse("bob-in").value();
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::deliver_message(bob, "alice", "hello"));
}
BENCHMARK(BM_DeliverToSpool)->Unit(benchmark::kMicrosecond);

void BM_DeliverToListener(benchmark::State& state) {
  setting();
  Receiver receiver("carol-in");
  const auto carol = tamsel::AgentId::parse("carol-in").value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamsel::deliver_message(carol, "alice", "hello"));
  }
  // Read while the thread may still be handling frames, so it can trail the number of deliveries.
  state.counters["received"] = static_cast<double>(receiver.received());
}
BENCHMARK(BM_DeliverToListener)->Unit(benchmark::kMicrosecond);

}  // namespace
