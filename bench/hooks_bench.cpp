// What the hooks that run on every prompt and every tool use cost. Whole
// `tamsel hook-prompt` and `tamsel hook-check` processes beside /bin/true,
// in a home with a few dozen perches, and the same handlers in-process.
// The prompt hook is timed with the sync off (nothing to start) and on
// (a detached pull started for each prompt, never waited for).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/perch/home.hpp"
#include "common/perch/spawn.hpp"
#include "platform/process.hpp"
#include "tamsel/hook_check.hpp"
#include "tamsel/hook_prompt.hpp"

namespace {

namespace fs = std::filesystem;

// A prompt record as Claude Code writes it, with a prompt of some length.
const std::string kPromptInput =
    R"({"session_id":"12345678-1234-1234-1234-123456789012","transcript_path":"/tmp/t.jsonl",)"
    R"("cwd":"/tmp","hook_event_name":"UserPromptSubmit","prompt":")" +
    std::string(4000, 'x') + R"("})";
const std::string kToolInput =
    R"({"session_id":"12345678-1234-1234-1234-123456789012","hook_event_name":"PreToolUse",)"
    R"("tool_name":"Bash","tool_input":{"command":"ls -la","description":"list"}})";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A scratch home for the whole run: 40 listener perches of other sessions,
// and the live Self of the hook's session, whose worktree is a real
// repository with a local bare origin.
struct Setting {
  fs::path root;
  std::string tamsel;

  Setting() {
    char pattern[] = "/tmp/tamsel-bench-XXXXXX";
    root = mkdtemp(pattern);
    setenv("VMR_HOME", (root / "vmr").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const char* given = std::getenv("TAMSEL_BIN");
    tamsel = given ? given
                   : (tamsel::platform::current_executable().value().parent_path() / ".." / "src" /
                      "tamsel")
                         .string();
    const fs::path perches = tamsel::tamselery_dir();
    for (int i = 0; i < 40; ++i) {
      const std::string id = "other" + std::to_string(i);
      write(perches / id / "ready", "");
      write(perches / id / "info.json",
            R"({"tamsel_id":")" + id +
                R"(","started":"2025-01-02 03:04:05 PST","mode":"listen","pid":1,)"
                R"("session_id":"s-)" + std::to_string(i) + R"(","state":"listener"})");
    }
    write(perches / "pemrose" / "ready", "");
    write(perches / "pemrose" / "info.json",
          R"({"tamsel_id":"pemrose","started":"2025-01-02 03:04:05 PST","mode":"live","pid":1,)"
          R"("session_id":"12345678-1234-1234-1234-123456789012","state":"live"})");
    const fs::path remote = root / "remote.git";
    const fs::path wt = root / "vmr" / "psyches" / "tracked" / "agents" / "pemrose";
    git({"init", "-q", "--bare", remote.string()});
    git({"init", "-q", "-b", "a-pemrose", wt.string()});
    write(wt / "live_context.md", "one\n");
    git({"-C", wt.string(), "add", "live_context.md"});
    git({"-C", wt.string(), "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m",
         "first"});
    git({"-C", wt.string(), "remote", "add", "origin", remote.string()});
    git({"-C", wt.string(), "push", "-q", "origin", "a-pemrose"});
  }
  ~Setting() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static void git(const std::vector<std::string>& args) {
    auto r = tamsel::run_program("git", args, {});
    if (!r || r->exit_code != 0) std::fprintf(stderr, "bench setup: git failed\n");
  }

  void sync(bool on) {
    const fs::path settings = root / "vmr" / "settings.json";
    if (on) {
      write(settings, R"({"sync": {"state": "enabled", "remote_url": ")" +
                          (root / "remote.git").string() + R"("}})");
    } else {
      fs::remove(settings);
    }
  }
};

Setting& setting() {
  static Setting s;
  return s;
}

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

void BM_HookPromptProcessSyncOff(benchmark::State& state) {
  setting().sync(false);
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-prompt"}, kPromptInput);
}
BENCHMARK(BM_HookPromptProcessSyncOff)->Unit(benchmark::kMillisecond);

// Each prompt starts a detached pull; a bounded count keeps them few.
void BM_HookPromptProcessSyncOn(benchmark::State& state) {
  setting().sync(true);
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-prompt"}, kPromptInput);
  setting().sync(false);
}
BENCHMARK(BM_HookPromptProcessSyncOn)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_HookCheckProcessNothingWaiting(benchmark::State& state) {
  setting();
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-check"}, kToolInput);
}
BENCHMARK(BM_HookCheckProcessNothingWaiting)->Unit(benchmark::kMillisecond);

void BM_HookPromptSyncOff(benchmark::State& state) {
  setting().sync(false);
  for (auto _ : state) benchmark::DoNotOptimize(tamsel::hook_prompt(kPromptInput));
}
BENCHMARK(BM_HookPromptSyncOff)->Unit(benchmark::kMicrosecond);

void BM_HookCheckNothingWaiting(benchmark::State& state) {
  setting();
  for (auto _ : state) tamsel::hook_check(kToolInput);
}
BENCHMARK(BM_HookCheckNothingWaiting)->Unit(benchmark::kMicrosecond);

}  // namespace
