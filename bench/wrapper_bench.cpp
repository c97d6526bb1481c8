// What one message costs the psyche wrapper beside the model's turn. A real
// `_psyche-wrapper` process hears each message through its inner poll, runs
// a stand-in `claude` that answers at once, and sends the answer's REPLY to
// a listener here, which the round trip waits for. The stand-in's run alone
// is timed as well: the difference is the wrapper's cost per message.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench_home.hpp"
#include "common/messaging/deliver.hpp"
#include "common/perch/home.hpp"
#include "common/context/init_signoff.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/perch/spawn.hpp"
#include "common/tracked/stamp.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSelf = "bench-self";
constexpr const char* kPsyche = "bench-self-psyche";

tamsel::AgentId agent(const char* text) { return tamsel::AgentId::parse(text).value(); }

// Answers a fresh session with its id and every turn with a REPLY, at once.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "cat > /dev/null\n"
    "case \" $* \" in\n"
    "  *\" --resume \"*) echo '[REPLY]pong[/REPLY]' ;;\n"
    "  *) echo '{\"type\":\"result\",\"result\":\"ready\",\"session_id\":"
    "\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"}' ;;\n"
    "esac\n";

// The scratch home, Claude Code's folders in it, and the stand-in first on
// PATH.
struct Setting : tamsel::bench::BenchHome {
  fs::path claude;

  Setting() {
    for (const char* dir : {"home", "claude", "bin"}) fs::create_directories(home / dir);
    setenv("HOME", (home / "home").c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", (home / "claude").c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    claude = home / "bin" / "claude";
    std::ofstream(claude) << kStandIn;
    fs::permissions(claude, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", ((home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

// The Self's listener: counts the psyche's replies and lets a caller wait
// for the next one.
class SelfListener {
 public:
  SelfListener()
      : listener_(std::move(tamsel::Listener::bind(agent(kSelf), 100ms).value())),
        thread_([this] {
          while (!stop_) {
            if (auto incoming = listener_.blocking_until(std::chrono::steady_clock::now() + 100ms)) {
              incoming->acknowledge();
              std::lock_guard lock(mutex_);
              ++received_;
              arrived_.notify_all();
            }
          }
        }) {}
  ~SelfListener() {
    stop_ = true;
    thread_.join();
  }
  long received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool wait_beyond(long count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return received_ > count; });
  }

 private:
  tamsel::Listener listener_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  long received_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool set_up(const std::string& id, tamsel::PerchState state, tamsel::PidValue pid) {
  tamsel::PerchSetup perch;
  perch.id = id;
  perch.state = state;
  perch.pid = std::move(pid);
  return tamsel::set_up_perch(perch).has_value();
}

void BM_WrapperMessageProcess(benchmark::State& state) {
  const Setting& s = setting();
  SelfListener self;
  if (!set_up(kSelf, tamsel::PerchState::Live,
              tamsel::PidValue::number(tamsel::platform::current_pid())) ||
      !set_up(kPsyche, tamsel::PerchState::Psyche, tamsel::PidValue::text("BUSY"))) {
    state.SkipWithError("perch set-up failed");
    return;
  }
  // The last run's session is no sign that this one has booted.
  if (auto stale = tamsel::wrapper::wrapper_state_path_at(agent(kSelf), agent(kPsyche))) {
    std::error_code ignored;
    fs::remove(*stale, ignored);
  }
  auto wrapper = tamsel::spawn_detached_no_inherit(
      s.tamsel, {"_psyche-wrapper", kSelf, "0", "1", "bench", "0"}, {});
  if (!wrapper) {
    state.SkipWithError(wrapper.error().c_str());
    return;
  }
  const auto booted = tamsel::wrapper::read_wrapper_state_with_retry(
      agent(kSelf), agent(kPsyche), "bench", {200, std::chrono::milliseconds(50)});
  if (!booted) state.SkipWithError("the wrapper published no session");

  for (auto _ : state) {
    if (!booted) break;
    const long before = self.received();
    tamsel::deliver_body(agent(kPsyche), kSelf, "ping");
    if (!self.wait_beyond(before, 10s)) {
      state.SkipWithError("no reply");
      break;
    }
  }

  // The generation ends the way a signoff ends it.
  tamsel::deliver_body_anonymous(
      agent(kPsyche),
      tamsel::compose_init_signoff_payload(kSelf, "bench", tamsel::stamp(), std::nullopt));
  for (int i = 0; i < 500 && tamsel::platform::is_process_alive(*wrapper); ++i) {
    std::this_thread::sleep_for(10ms);
  }
}
BENCHMARK(BM_WrapperMessageProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FakeClaudeProcess(benchmark::State& state) {
  const Setting& s = setting();
  tamsel::ChildOptions options;
  options.input = "[Current time: now]\nping\n";
  for (auto _ : state) {
    auto run = tamsel::run_program(s.claude.string(), {"-p", "--resume", "x"}, options);
    if (!run || run->exit_code != 0) state.SkipWithError("the stand-in failed");
  }
}
BENCHMARK(BM_FakeClaudeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
