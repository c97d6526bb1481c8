#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/home.hpp"
#include "common/tracked_worktree.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

// The binary runs in a working repository `work` with one commit.
class LiveContextCommands : public HomeTest {
 protected:
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
  }
  RunResult live(std::vector<std::string> args) const {
    args.insert(args.begin(), "live");
    return run_tamsel(args, {.cwd = work_});
  }
  static fs::path agent(const std::string& id) { return psyche_dir() / "agents" / id; }

  fs::path work_ = scratch.root() / "work";
};

TEST_F(LiveContextCommands, SuppressDriftWritesTheMarkerOrRefusesTheId) {
  RunResult ok = live({"suppress-drift", "tarvik", "myproject"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "drift question suppressed for tarvik in myproject\n");
  EXPECT_TRUE(fs::exists(scratch.vmr_home() / "suppressions" / "tarvik__myproject.marker"));

  RunResult bad = live({"suppress-drift", "tarvik", "my.app"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "INVALID_ID:my.app\n");
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "suppressions" / "tarvik__my.app.marker"));
}

TEST_F(LiveContextCommands, AmendSignoffJoinsTheWordsIntoOneNote) {
  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  write_file(agent("tarvik") / "live_context.md", "stored\n");

  RunResult ok = live({"amend-signoff", "tarvik", "more", "notes", "--here"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "signoff of tarvik amended\n");
  const std::string text = read_file(agent("tarvik") / "live_context.md");
  EXPECT_TRUE(text.starts_with("stored\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with("\n---\nmore notes --here\n")) << text;
  EXPECT_EQ(git(agent("tarvik"), {"log", "-1", "--format=%s"}),
            "amend-signoff: tarvik live_context \u2014 more notes --here");

  RunResult empty = live({"amend-signoff", "tarvik"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "empty amendment body\n");

  RunResult none = live({"amend-signoff", "pemrose", "note"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:pemrose (nothing to amend \u2014 no stored context)\n");
}

}  // namespace
}  // namespace tamsel::test
