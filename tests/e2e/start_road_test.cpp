// What `live start`, `live revive` and `live fork` tell the Self and the user
// beyond the start itself: the sync offer in the Self's spool, the refusal
// when there is no `claude` to run, and why a first session gave no id. The
// built binary runs in a scratch home with the fake `claude` and a `gh`
// stand-in on PATH.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/messaging/spool.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perches.hpp"
#include "common/perch/status_file.hpp"
#include "common/tracked/settings.hpp"
#include "common/tracked/sync_prompt.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "base/text_file.hpp"
#include "support/agent_id.hpp"
#include "support/background.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/live_agents.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr const char* kFreshSession =
    R"({"type":"result","result":"ready","session_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})";

const std::vector<std::string> kSelves = {"pemrose", "alpha", "bravo", "carol", "delta",
                                          "tarvik", "pemrose-2"};

class StartRoad : public HomeTest {
 protected:
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
    fake.script("stdout", kFreshSession);
  }
  void TearDown() override {
    for (const std::string& self : kSelves) end_psyche_wrappers(self);
  }

  RunResult run(const Words& args) const { return run_tamsel(args, {.cwd = work_}); }

  // `gh` beside the fake claude, answering --version well; or none.
  void put_gh(bool present) const {
    const fs::path gh = scratch.root() / "bin" / "gh";
    if (!present) {
      fs::remove(gh);
      return;
    }
    write_file(gh, "#!/bin/sh\nexit 0\n");
    ::chmod(gh.c_str(), 0755);
  }
  static void set_sync_state(SyncState state) {
    SyncSettings settings;
    settings.state = state;
    ASSERT_TRUE(write_sync_settings(settings));
  }
  // The offers waiting in the Self's spool.
  static std::size_t offers(const std::string& self) {
    std::size_t n = 0;
    for (const SpoolRow& row : peek_all(id(self)).value_or(std::vector<SpoolRow>{})) {
      if (row.body == build_sync_prompt_block()) ++n;
    }
    return n;
  }
  static std::string wrapper_log(const std::string& self) {
    return read_text_file(vmr_home() / "logs" / ("psyche-wrapper-" + self + ".log")).value_or("");
  }

  fs::path work_ = scratch.root() / "work";
  FakeClaude fake{scratch};
};

TEST_F(StartRoad, TheSelfIsOfferedTheSyncAtEachStartAndRevive) {
  put_gh(true);
  RunResult started = run({"live", "start", "pemrose", "--period", "0"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(offers("pemrose"), 1u);

  end_psyche_wrappers("pemrose");
  RunResult revived = run({"live", "revive", "pemrose", "--period", "0"});
  ASSERT_EQ(revived.exit_code, 0) << revived.err;
  EXPECT_EQ(offers("pemrose"), 2u) << "one more, the state being still unset";
}

TEST_F(StartRoad, NoOfferWithoutGhOrOnceTheSyncIsAnswered) {
  const struct {
    const char* self;
    bool gh;
    SyncState state;
  } cases[] = {
      {"alpha", false, SyncState::Unset},
      {"bravo", true, SyncState::Declined},
      {"carol", true, SyncState::Enabled},
      {"delta", true, SyncState::Failing},
  };
  for (const auto& c : cases) {
    put_gh(c.gh);
    set_sync_state(c.state);
    RunResult started = run({"live", "start", c.self, "--period", "0"});
    EXPECT_EQ(started.exit_code, 0) << c.self << ": " << started.err;
    EXPECT_TRUE(wrapper_pid(c.self)) << c.self;
    EXPECT_EQ(offers(c.self), 0u) << c.self;
  }
}

TEST_F(StartRoad, WithoutAClaudeToRunNothingStarts) {
  write_psyche_status(id("tarvik"), {1, "tarvik-psyche-1-00-00", "t"});
  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  write_file(psyche_dir() / "agents" / "tarvik" / "live_context.md", "where tarvik stands\n");
  // Nothing on PATH: neither a claude nor anything else.
  scratch.set_env("PATH", (scratch.root() / "empty").string());

  for (const Words& command : {Words{"live", "start", "pemrose"}, Words{"live", "revive", "tarvik"},
                               Words{"live", "fork", "tarvik", "pemrose-2"}}) {
    RunResult refused = run(command);
    EXPECT_EQ(refused.exit_code, 1) << command[1];
    EXPECT_EQ(refused.out, "") << command[1];
    EXPECT_EQ(refused.err, "no `claude` on PATH: install Claude Code or put it on PATH\n")
        << command[1];
  }
  for (const char* self : {"pemrose", "tarvik", "pemrose-2"}) {
    EXPECT_TRUE(wrapper_processes(self).empty()) << self;
    EXPECT_FALSE(fs::exists(*psyche_wrapper_pid_file(id(self)))) << self;
  }
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_FALSE(read_psyche_status(id("pemrose")));
  EXPECT_FALSE(read_psyche_status(id("pemrose-2")));
  EXPECT_EQ(read_psyche_status(id("tarvik"))->generation, 1u);
  for (const char* perch : {"pemrose", "tarvik", "pemrose-2"}) {
    EXPECT_FALSE(fs::exists(tamselery_dir() / perch)) << perch;
  }
  EXPECT_FALSE(fs::exists(psyche_dir() / "agents" / "pemrose-2")) << "the fork copied nothing";
}

// The fake fails at once: the wrapper logs why and lives on without a
// session; once it has ended, the start's wait ends too, and the start says
// what the log told.
TEST_F(StartRoad, AFirstSessionThatGaveNoIdIsToldWithItsCause) {
  fake.script("exit", "1");
  fake.script("stderr", "Error: invalid API key\nmore detail\n");
  fake.unscript("stdout");
  Background start({"live", "start", "pemrose", "--period", "0"}, {}, work_);
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("pemrose").find("] [PSYCHE] init gave no session id (exit=1)") !=
           std::string::npos;
  })) << wrapper_log("pemrose");
  ASSERT_TRUE(eventually([] { return wrapper_pid("pemrose").has_value(); }));
  end_psyche_wrappers("pemrose");

  EXPECT_EQ(start.wait(), 0);
  const std::string err = start.err();
  const std::string log = (vmr_home() / "logs" / "psyche-wrapper-pemrose.log").string();
  EXPECT_NE(err.find("WARNING: wrapper-state.json missing or empty session_uuid for pemrose after "
                     "20000ms (boot); skipping row\n"
                     "WARNING: the psyche's first session did not start for pemrose: claude "
                     "exited with code 1: Error: invalid API key (see " +
                     log + ")\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(start.read_rest().starts_with("STARTED:pemrose psyche=pemrose-psyche gen=1 pid="));
}

}  // namespace
}  // namespace tamsel::test
