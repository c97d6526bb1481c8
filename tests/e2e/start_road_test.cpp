// What `live start`, `live revive` and `live fork` tell the Self and the user
// beyond the start itself: the sync offer in the Self's spool, the refusal
// when there is no `claude` to run, and why a first session gave no id. The
// built binary runs in a scratch home with the fake `claude` and a `gh`
// stand-in on PATH.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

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
#include "support/perch_tree.hpp"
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

// A refused start leaves the home as it was: every path under it with what
// stands there (a folder, a link, a file's bytes).
std::map<std::string, std::string> home_tree(const fs::path& home) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = fs::relative(it->path(), home).string();
    if (it->is_symlink()) {
      tree[path] = "link";
    } else if (it->is_directory()) {
      tree[path] = "folder";
    } else {
      tree[path] = read_file(it->path());
    }
  }
  return tree;
}

// The paths that one of two trees has and the other has not, or has otherwise.
std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : after) {
    auto was = before.find(path);
    if (was == before.end() || was->second != entry) changed.push_back(path);
  }
  for (const auto& [path, entry] : before) {
    if (!after.contains(path)) changed.push_back(path);
  }
  return changed;
}

TEST_F(StartRoad, WithoutAClaudeToRunNothingStartsAndNothingIsWritten) {
  // Nothing on PATH for the refused commands: neither a claude nor anything else.
  const std::string path = (scratch.root() / "empty").string();
  const std::string usual_path = std::getenv("PATH");
  const std::string no_claude = "no `claude` on PATH: install Claude Code or put it on PATH\n";
  struct Refusal {
    Words command;
    int exit_code;
    std::string out, err;
  };
  const auto refuse_each = [&](const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      RunResult refused = run(r.command);
      EXPECT_EQ(refused.exit_code, r.exit_code) << r.command[1] << " " << r.command[2];
      EXPECT_EQ(refused.out, r.out) << r.command[1] << " " << r.command[2];
      EXPECT_EQ(refused.err, r.err) << r.command[1] << " " << r.command[2];
    }
  };

  // A first start on this machine: not even the home is made.
  scratch.set_env("PATH", path);
  refuse_each({{{"live", "start", "pemrose"}, 1, "", no_claude},
               {{"live", "revive", "pemrose"}, 1, "",
                "NO_GENERATION:pemrose (no earlier psyche generation to revive; live start "
                "pemrose starts its first)\n"}});
  EXPECT_FALSE(fs::exists(scratch.vmr_home()));

  // A home with a psyche that lived before, and a Self whose wrapper runs:
  // each answer that comes before the want of a claude is still given.
  scratch.set_env("PATH", usual_path);
  write_psyche_status(id("tarvik"), {1, "tarvik-psyche-1-00-00", "t"});
  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  write_file(psyche_dir() / "agents" / "tarvik" / "live_context.md", "where tarvik stands\n");
  const auto carol = StandIn::wrapper({"carol"});
  ASSERT_TRUE(write_wrapper_pid_file(id("carol"), carol.number()));
  const auto before = home_tree(scratch.vmr_home());
  scratch.set_env("PATH", path);
  refuse_each({
      {{"live", "start", "pemrose"}, 1, "", no_claude},
      {{"live", "revive", "tarvik"}, 1, "", no_claude},
      {{"live", "fork", "tarvik", "pemrose-2"}, 1, "", no_claude},
      {{"live", "start", "carol"}, 0,
       "ALREADY_LIVE:carol (psyche wrapper pid " + carol.pid() +
           " is running; nothing started)\n",
       ""},
  });
  EXPECT_EQ(changed_paths(before, home_tree(scratch.vmr_home())), std::vector<std::string>{})
      << "the home is as it was";
  for (const char* self : {"pemrose", "tarvik", "pemrose-2"}) {
    EXPECT_TRUE(wrapper_processes(self).empty()) << self;
  }
  EXPECT_EQ(fake.runs(), 0);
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
