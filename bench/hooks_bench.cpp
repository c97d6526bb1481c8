// What the hooks cost. Every hook Claude Code runs, as a whole `tamsel`
// process beside /bin/true, in a home with a few dozen perches: the session
// start of a fresh session (the auto-pick offer over a project roster),
// session resume, the idle notification, a subagent's start and stop, the
// prompt, the turn's end (Stop) and the tool-use hook; and the prompt and
// tool-use handlers in-process. The prompt hook is timed for a live Self
// whose listener is down (the re-arm line, each prompt) with the sync off
// and on (a detached pull started for each prompt, never waited for), and
// for a session that is no agent's, the common case; the Stop hook for
// both, with a long last assistant message in its record.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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
// The same prompt from a session that no perch holds.
const std::string kOtherPromptInput =
    R"({"session_id":"99999999-1234-1234-1234-123456789012","transcript_path":"/tmp/t.jsonl",)"
    R"("cwd":"/tmp","hook_event_name":"UserPromptSubmit","prompt":")" +
    std::string(4000, 'x') + R"("})";
// A Stop record as Claude Code writes it at the end of a turn, with the
// turn's last text (64 KB) and a running monitor of another command.
std::string stop_input(const std::string& session) {
  return R"({"session_id":")" + session +
         R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","permission_mode":"default",)"
         R"("hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":")" +
         std::string(65536, 'y') +
         R"(","background_tasks":[{"id":"b1","type":"shell","status":"running",)"
         R"("description":"log","command":"tail -f log"}],"session_crons":[]})";
}
const std::string kStopInput = stop_input("12345678-1234-1234-1234-123456789012");
const std::string kOtherStopInput = stop_input("99999999-1234-1234-1234-123456789012");
const std::string kStartInput =
    R"({"session_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","transcript_path":"/tmp/t.jsonl",)"
    R"("cwd":"/tmp","hook_event_name":"SessionStart","source":"startup"})";
const std::string kIdleInput =
    R"({"session_id":"12345678-1234-1234-1234-123456789012","hook_event_name":"Notification",)"
    R"("message":"Claude is waiting for your input","notification_type":"idle_prompt"})";
const std::string kSubagentInput =
    R"({"session_id":"12345678-1234-1234-1234-123456789012","hook_event_name":"SubagentStart",)"
    R"("agent_id":"agent-7","agent_type":"Explore"})";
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
    tamsel = given && *given ? given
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
                R"("session_id":"s-)" + std::to_string(i) +
                R"(","state":"listener","parent_pid":999999})");
    }
    // The project of the session-start hook: a roster of agents that are
    // not running, so the offer is a question over them.
    write(project() / ".claude" / "LIVE_AGENT_IDS.json",
          R"({"version": 2, "ids": [{"id": "alder", "last_active": "2026-01-02T03:04:05Z"}, )"
          R"({"id": "birch", "last_active": "2026-01-03T03:04:05Z"}, )"
          R"({"id": "cedar", "last_active": "2026-01-04T03:04:05Z"}], "last_used": "alder"})");
    git({"init", "-q", "-b", "main", project().string()});
    git({"-C", project().string(), "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q",
         "--allow-empty", "-m", "start"});
    write(root / ".claude" / "settings.json", "{}");
    setenv("CLAUDE_ENV_FILE", (root / "claude-env").c_str(), 1);
    write(perches / "pemrose" / "nested" / "pemrose-psyche" / "ready", "");
    write(perches / "pemrose" / "nested" / "pemrose-psyche" / "info.json",
          R"({"tamsel_id":"pemrose-psyche","started":"2025-01-02 03:04:05 PST","mode":"live",)"
          R"("pid":1,"session_id":"","state":"psyche","parent_id":"pemrose"})");
    write(perches / "pemrose" / "ready", "");
    write(perches / "pemrose" / "info.json",
          R"({"tamsel_id":"pemrose","started":"2025-01-02 03:04:05 PST","mode":"live","pid":1,)"
          R"("session_id":"12345678-1234-1234-1234-123456789012","state":"live",)"
          R"("parent_pid":999998})");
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

  fs::path project() const { return root / "project"; }

  // A live agent attached to the process that runs the hooks (this one),
  // with a stored context, whose listener runs (this process again).
  void attach(bool on) {
    const fs::path perch = tamsel::tamselery_dir() / "tarvik";
    if (!on) {
      fs::remove_all(perch);
      return;
    }
    const std::string pid = std::to_string(getpid());
    write(perch / "ready", "");
    write(perch / "info.json",
          R"({"tamsel_id":"tarvik","started":"2025-01-02 03:04:05 PST","mode":"live","pid":)" + pid +
              R"(,"session_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","state":"live","parent_pid":)" +
              pid + "}");
    write(root / "vmr" / "psyches" / "tracked" / "agents" / "tarvik" / "live_context.md",
          "## Status\nworking on the parser\n");
  }

  // Worker perches that the subagent benchmark made.
  void forget_workers() {
    const fs::path nested = tamsel::tamselery_dir() / "pemrose" / "nested";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(nested, ec)) {
      if (entry.path().filename() != "pemrose-psyche") fs::remove_all(entry.path(), ec);
    }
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
                 const std::vector<std::string>& args, const std::string& input = {},
                 const std::optional<fs::path>& cwd = std::nullopt) {
  tamsel::ChildOptions options;
  if (!input.empty()) options.input = input;
  options.cwd = cwd;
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

void BM_HookPromptProcessOtherSession(benchmark::State& state) {
  setting().sync(false);
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-prompt"}, kOtherPromptInput);
}
BENCHMARK(BM_HookPromptProcessOtherSession)->Unit(benchmark::kMillisecond);

void BM_HookStopProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-subagent-stop"}, kStopInput);
}
BENCHMARK(BM_HookStopProcess)->Unit(benchmark::kMillisecond);

void BM_HookStopProcessOtherSession(benchmark::State& state) {
  setting();
  for (auto _ : state) {
    run_or_fail(state, setting().tamsel, {"hook-subagent-stop"}, kOtherStopInput);
  }
}
BENCHMARK(BM_HookStopProcessOtherSession)->Unit(benchmark::kMillisecond);

void BM_HookCheckProcessNothingWaiting(benchmark::State& state) {
  setting();
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-check"}, kToolInput);
}
BENCHMARK(BM_HookCheckProcessNothingWaiting)->Unit(benchmark::kMillisecond);

// Each session has an export file of its own: it starts empty every time.
void BM_SessionStartProcessFresh(benchmark::State& state) {
  setting();
  const fs::path env_file = setting().root / "claude-env";
  for (auto _ : state) {
    state.PauseTiming();
    write(env_file, "");
    state.ResumeTiming();
    run_or_fail(state, setting().tamsel, {"plugin-session-start"}, kStartInput,
                setting().project());
  }
}
BENCHMARK(BM_SessionStartProcessFresh)->Unit(benchmark::kMillisecond);

void BM_SessionResumeProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) {
    run_or_fail(state, setting().tamsel, {"session-resume"}, kStartInput, setting().project());
  }
}
BENCHMARK(BM_SessionResumeProcess)->Unit(benchmark::kMillisecond);

// The resume of a live agent quotes its stored context, whose current line
// takes git's view of the project.
void BM_SessionResumeProcessAttachedLive(benchmark::State& state) {
  setting().attach(true);
  for (auto _ : state) {
    run_or_fail(state, setting().tamsel, {"session-resume"}, kStartInput, setting().project());
  }
  setting().attach(false);
}
BENCHMARK(BM_SessionResumeProcessAttachedLive)->Unit(benchmark::kMillisecond);

void BM_HookIdleProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) run_or_fail(state, setting().tamsel, {"hook-idle"}, kIdleInput);
}
BENCHMARK(BM_HookIdleProcess)->Unit(benchmark::kMillisecond);

// Each start makes a worker perch; a bounded count keeps the home as it was.
void BM_HookSubagentStartProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) {
    run_or_fail(state, setting().tamsel, {"hook-subagent-start"}, kSubagentInput);
  }
  setting().forget_workers();
}
BENCHMARK(BM_HookSubagentStartProcess)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_HookSubagentStopProcess(benchmark::State& state) {
  setting();
  for (auto _ : state) {
    run_or_fail(state, setting().tamsel, {"hook-subagent-stop"}, kSubagentInput);
  }
}
BENCHMARK(BM_HookSubagentStopProcess)->Unit(benchmark::kMillisecond);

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
