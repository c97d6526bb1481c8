// What a message costs as a perch's history grows. Whole processes: `tamsel
// poll --once` and `tamsel hook-check` with one message waiting, and a
// listening `tamsel poll`'s messages per second, each over 0, 10,000 and
// 100,000 delivered rows; an idle listener's CPU over 10 s; the peak memory
// of a listener that drains a backlog, and how long a hook waits for the
// perch's claim meanwhile. Then the spool's own steps in-process over the
// same histories.
//
//   build/release/bench/history_bench [--benchmark_filter=...]
//
// TAMSEL_BIN names another tamsel binary for the whole-process cases (an
// older build, to compare with side by side).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/messaging/deliver.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/spawn.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bench::ScratchHome& home() {
  static bench::ScratchHome instance;
  return instance;
}

fs::path perch_of(const std::string& id) { return tamsel::tamselery_dir() / id; }

// Adds `rows` rows from alice to the spool of `perch`, in one transaction:
// delivered ones as history, or undelivered ones as a backlog. The table
// is made as any version of the program makes it, and nothing else: the
// binary under test adds what it adds to a spool itself.
void add_rows(const fs::path& perch, long rows, bool delivered, std::size_t body_size = 40) {
  fs::create_directories(perch);
  auto db = tamsel::sqlite::Database::open(perch / "spool.db");
  if (!db) throw std::runtime_error("cannot open the spool: " + db.error().message);
  db->keep_wal_between_connections();  // as the binary's own senders leave it
  (void)db->exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
      "deferred INTEGER NOT NULL DEFAULT 0)");
  (void)db->exec("BEGIN");
  auto insert = db->prepare(
      delivered ? "INSERT INTO messages (from_id, body, created_at, deferred, delivered) "
                  "VALUES ('alice', ?1, 1700000000, 0, 1)"
                : "INSERT INTO messages (from_id, body, created_at, deferred, delivered) "
                  "VALUES ('alice', ?1, 1700000000, 0, 0)");
  for (long i = 0; i < rows; ++i) {
    std::string body = "message " + std::to_string(i) + " ";
    body.resize(std::max(body.size(), body_size), 'x');
    insert->reset();
    insert->bind(1, body);
    (void)insert->run();
  }
  (void)db->exec("COMMIT");
}

// The registry's WAL checkpointed into it and cut back to nothing, as its
// writers leave it once it grows long. A lookup made while no connection
// holds the registry reads that WAL whole, so the cases that time lookups
// start from the same registry whatever ran before them.
void empty_registry_wal() {
  const fs::path registry = tamsel::tamselery_dir() / ".registry";
  if (!fs::exists(registry)) return;
  auto db = tamsel::sqlite::Database::open(registry);
  if (!db) throw std::runtime_error("cannot open the registry: " + db.error().message);
  db->keep_wal_between_connections();
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// One message waiting in the spool of `perch`, with its marker set, put
// there as any version of the program would.
void put_waiting(const fs::path& perch) {
  add_rows(perch, 1, false, 0);
  bench::write_file(perch / ".has-messages", "");
}

// A perch with `rows` delivered rows, made once per id.
fs::path with_history(const std::string& id, long rows) {
  static std::map<std::string, bool> made;
  home();
  const fs::path perch = perch_of(id);
  if (!made[id]) {
    add_rows(perch, rows, true);
    made[id] = true;
  }
  return perch;
}

std::string rows_id(const std::string& kind, const benchmark::State& state) {
  return kind + std::to_string(state.range(0));
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The CPU time of the children this process has reaped so far, in seconds.
double reaped_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The median of `seconds`, in milliseconds, as a counter: waits on the
// disk make the mean a poor guide on a shared machine.
void report_median(benchmark::State& state, std::vector<double> seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

// A listening `tamsel poll <id> listen`, registered, with its output on a pipe.
struct Listening {
  bench::Child child;
  std::string buffer;

  explicit Listening(const std::string& id) {
    child = bench::start(bench::tamsel_binary(), {"poll", id, "listen"}, false, true);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (true) {
      auto row = tamsel::lookup_agent(tamsel::AgentId::parse(id).value(), tamsel::tamselery_dir());
      if (row && row->pid == static_cast<std::uint32_t>(child.pid)) break;
      if (Clock::now() > deadline) throw std::runtime_error("the listener did not register");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Listening() {
    ::kill(child.pid, SIGTERM);
    bench::reap(child.pid);
    ::close(child.out);
  }
  void read_line() { bench::read_line(child.out, buffer); }
};

// ---- whole processes ----

// Times `tamsel <args...>` with one message spooled for `perch` before each
// run, which must hand it out.
void time_with_one_waiting(benchmark::State& state, const fs::path& perch,
                           const std::vector<std::string>& args,
                           const tamsel::ChildOptions& options = {}) {
  const std::string tamsel = bench::tamsel_binary();
  // Untimed: the first open of a spool may bring it up to date.
  put_waiting(perch);
  (void)tamsel::run_program(tamsel, args, options);
  std::vector<double> times;
  const double cpu_before = reaped_cpu_seconds();
  for (auto _ : state) {
    put_waiting(perch);
    const auto t0 = Clock::now();
    auto run = tamsel::run_program(tamsel, args, options);
    times.push_back(seconds_since(t0));
    state.SetIterationTime(times.back());
    if (!run || run->exit_code != 0 || run->out.find("message 0") == std::string::npos) {
      state.SkipWithError(("the message was not handed out: " +
                           (run ? run->out + run->err : run.error().message)).c_str());
      break;
    }
  }
  report_median(state, times);
  state.counters["cpu_ms"] =
      (reaped_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(times.size());
}

void BM_PollOnceOneWaiting(benchmark::State& state) {
  const std::string id = rows_id("once", state);
  time_with_one_waiting(state, with_history(id, state.range(0)), {"poll", id, "--once"});
}
BENCHMARK(BM_PollOnceOneWaiting)
    ->Arg(0)->Arg(10000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_HookCheckOneWaiting(benchmark::State& state) {
  const std::string id = rows_id("hook", state);
  const fs::path perch = with_history(id, state.range(0));
  char session[40];
  std::snprintf(session, sizeof session, "00000000-0000-0000-0000-%012ld", state.range(0));
  bench::write_file(perch / "ready", "");
  bench::write_file(perch / "info.json",
                    R"({"tamsel_id":")" + id +
                        R"(","started":"2025-01-02 03:04:05 PST","mode":"live","pid":1,)"
                        R"("session_id":")" + session + R"(","state":"live"})");
  const std::string input = std::string(R"({"session_id":")") + session +
                            R"(","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                            R"("tool_input":{"command":"ls"}})";
  tamsel::ChildOptions options;
  options.input = input;
  time_with_one_waiting(state, perch, {"hook-check"}, options);
}
BENCHMARK(BM_HookCheckOneWaiting)
    ->Arg(0)->Arg(10000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// One message sent over TCP to a running listener, until its event line is
// read; items per second is the listener's rate.
void BM_ListenerMessages(benchmark::State& state) {
  const std::string id = rows_id("listen", state);
  with_history(id, state.range(0));
  empty_registry_wal();
  Listening listener(id);
  const auto target = tamsel::AgentId::parse(id).value();
  // Untimed: a listener's first drain may bring the spool up to date (its
  // indexes made over the whole history), once, as the first poll does.
  for (int i = 0; i < 20; ++i) {
    (void)tamsel::deliver_message(target, "alice", "warm");
    listener.read_line();
  }
  long spooled = 0;
  const double cpu_before = bench::cpu_seconds(listener.child.pid);
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto route = tamsel::deliver_message(target, "alice", "ping");
    listener.read_line();
    times.push_back(seconds_since(t0));
    state.SetIterationTime(times.back());
    if (!route || *route != tamsel::DeliveryRoute::Direct) ++spooled;
  }
  state.SetItemsProcessed(state.iterations());
  report_median(state, times);
  state.counters["spooled"] = static_cast<double>(spooled);
  state.counters["listener_cpu_ms"] = (bench::cpu_seconds(listener.child.pid) - cpu_before) *
                                      1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListenerMessages)
    ->Arg(0)->Arg(10000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// A registered listener that nothing reaches, over 10 s.
void BM_IdleListenerCpu(benchmark::State& state) {
  const std::string id = rows_id("idle", state);
  with_history(id, state.range(0));
  for (auto _ : state) {
    Listening listener(id);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past its start
    const double before = bench::cpu_seconds(listener.child.pid);
    const long woken = bench::status_number(listener.child.pid, "voluntary_ctxt_switches:");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double used = bench::cpu_seconds(listener.child.pid) - before;
    state.SetIterationTime(10);
    state.counters["cpu_ms"] = used * 1000;
    state.counters["cpu_percent"] = used / 10 * 100;
    state.counters["wakeups"] = static_cast<double>(
        bench::status_number(listener.child.pid, "voluntary_ctxt_switches:") - woken);
  }
}
BENCHMARK(BM_IdleListenerCpu)
    ->Arg(0)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A listener started on a backlog of undelivered rows prints them all; its
// peak resident memory and its rate.
void BM_DrainBacklog(benchmark::State& state) {
  const long rows = state.range(0);
  const std::string id = rows_id("backlog", state);
  home();
  for (auto _ : state) {
    add_rows(perch_of(id), rows, false, 200);
    const auto t0 = Clock::now();
    Listening listener(id);
    for (long i = 0; i < rows; ++i) listener.read_line();
    const double took = seconds_since(t0);
    state.SetIterationTime(took);
    state.counters["peak_rss_kb"] = static_cast<double>(bench::status_number(listener.child.pid, "VmHWM:"));
    state.counters["messages_per_s"] = static_cast<double>(rows) / took;
  }
}
BENCHMARK(BM_DrainBacklog)
    ->Arg(1000)->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// A listener drains a backlog while a hook of the same perch takes its
// claim again and again (every 5 ms, as the hook's take does it, let go of
// at once): how long the hook waits, and how often it gives up.
void BM_ClaimBehindADrain(benchmark::State& state) {
  const long rows = state.range(0);
  const std::string id = rows_id("claim", state);
  home();
  for (auto _ : state) {
    add_rows(perch_of(id), rows, false, 200);
    Listening listener(id);
    std::atomic<bool> drained{false};
    std::vector<double> waits;
    long gave_up = 0;
    std::thread hook([&] {
      while (!drained) {
        const auto t0 = Clock::now();
        auto claim = tamsel::claim_perch(perch_of(id), tamsel::kClaimPatience);
        const double waited = seconds_since(t0);
        if (claim && !*claim) ++gave_up;
        else waits.push_back(waited);
        claim = std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (long i = 0; i < rows; ++i) listener.read_line();
    drained = true;
    hook.join();
    state.SetIterationTime(1);
    std::sort(waits.begin(), waits.end());
    state.counters["claims"] = static_cast<double>(waits.size());
    state.counters["gave_up"] = static_cast<double>(gave_up);
    if (!waits.empty()) {
      state.counters["median_wait_ms"] = waits[waits.size() / 2] * 1000;
      state.counters["max_wait_ms"] = waits.back() * 1000;
    }
  }
}
BENCHMARK(BM_ClaimBehindADrain)
    ->Arg(100000)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// ---- in-process ----

void BM_TakeAndSettleOne(benchmark::State& state) {
  const fs::path perch = with_history(rows_id("take", state), state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    (void)tamsel::spool_message_at(perch, "alice", "one waiting");
    state.ResumeTiming();
    tamsel::Waiting waiting = tamsel::take_waiting(perch, false);
    if (waiting.messages.size() != 1) state.SkipWithError("not one message waiting");
    (void)tamsel::settle(waiting, waiting.messages);
  }
}
BENCHMARK(BM_TakeAndSettleOne)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PendingCount(benchmark::State& state) {
  const fs::path perch = with_history(rows_id("count", state), state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::pending_count_at(perch));
}
BENCHMARK(BM_PendingCount)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SpoolMessage(benchmark::State& state) {
  const fs::path perch = with_history(rows_id("insert", state), state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::spool_message_at(perch, "alice", "hello"));
}
BENCHMARK(BM_SpoolMessage)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
