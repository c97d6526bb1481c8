// What `live start`, `live revive` and `live fork` tell the Self and the user
// beyond the start itself: the sync offer in the Self's spool. The built
// binary runs in a scratch home with the fake `claude` and a `gh` stand-in
// on PATH.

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

}  // namespace
}  // namespace tamsel::test
