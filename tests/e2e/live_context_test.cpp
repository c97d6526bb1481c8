/*
 * Runs the built binary's `live` subcommands inside a scratch home, from a working repository
 * `work` that holds one empty commit. Each test checks the exact stdout, stderr and exit code,
 * then checks the files the command left behind: suppression markers under the home,
 * `live_context.md` and its git history in an agent worktree, and a signoff file in the
 * repository's `.claude` folder. Bad ids fail with exit code 1 and an `INVALID_ID:` line before
 * anything is written. A missing stored context fails with a `NO-CONTEXT:` token.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/perch/home.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

// The binary runs in a working repository `work` with one commit.
class LiveContextCommands : public HomeTest {
 protected:
  // The empty commit gives the repository a head, so the branch (`main`) and the commit counts (0)
  // that psyche-download reports exist.
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
  }
  // `args` is taken by value so that "live" can be put in front without touching the caller's
  // vector. Every command runs with `work_` as its working folder.
  RunResult live(std::vector<std::string> args) const {
    args.insert(args.begin(), "live");
    return run_tamsel(args, {.cwd = work_});
  }
  // An agent's worktree, where its `live_context.md` is kept and committed, lies under
  // `psyche_dir()/agents/<id>`.
  static fs::path agent(const std::string& id) { return psyche_dir() / "agents" / id; }

  // This is set by the member initializer, before SetUp runs, so SetUp can build the repository
  // here.
  fs::path work_ = scratch.root() / "work";
};

// The marker is named `<id>__<project>.marker`, so suppressing for tarvik in myproject gives
// `tarvik__myproject.marker`.
TEST_F(LiveContextCommands, SuppressDriftWritesTheMarkerOrRefusesTheId) {
  RunResult ok = live({"suppress-drift", "tarvik", "myproject"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "drift question suppressed for tarvik in myproject\n");
  EXPECT_TRUE(fs::exists(scratch.vmr_home() / "suppressions" / "tarvik__myproject.marker"));

  // The dot makes the project name invalid. The refusal names the project, prints nothing on
  // stdout, and leaves no marker.
  RunResult bad = live({"suppress-drift", "tarvik", "my.app"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "INVALID_ID:my.app\n");
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "suppressions" / "tarvik__my.app.marker"));
}

TEST_F(LiveContextCommands, AmendSignoffJoinsTheWordsIntoOneNote) {
  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  write_file(agent("tarvik") / "live_context.md", "stored\n");

  // Every word after the id, `--here` included, is amendment text rather than an option. The words
  // are joined with single spaces into "more notes --here".
  RunResult ok = live({"amend-signoff", "tarvik", "more", "notes", "--here"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "signoff of tarvik amended\n");
  const std::string text = read_file(agent("tarvik") / "live_context.md");
  // The amendment goes after the stored text and a blank line, under a heading with a
  // parenthesised part, with a `---` line before the body.
  EXPECT_TRUE(text.starts_with("stored\n\n## Post-Signoff Amendment (")) << text;
  EXPECT_TRUE(text.ends_with("\n---\nmore notes --here\n")) << text;
  // The commit subject carries the same joined words after an em dash.
  EXPECT_EQ(git(agent("tarvik"), {"log", "-1", "--format=%s"}),
            "amend-signoff: tarvik live_context \u2014 more notes --here");

  // An id with no words after it gives an empty body, which is refused.
  RunResult empty = live({"amend-signoff", "tarvik"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "empty amendment body\n");

  // An agent with no stored context has nothing to amend, whatever the words.
  RunResult none = live({"amend-signoff", "pemrose", "note"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:pemrose (nothing to amend \u2014 no stored context)\n");
}

TEST_F(LiveContextCommands, PsycheDownloadPrintsThePayloadOrTheNoContextToken) {
  RunResult none = live({"psyche-download", "abc"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:abc (no stored context)\n");

  // An id holding a slash and dots is refused as invalid before any lookup.
  RunResult bad = live({"psyche-download", "../abc"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:../abc\n");

  // Without an id, and with no Self to fall back on, the command fails with `NO_SELF:`.
  RunResult nobody = live({"psyche-download"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(nobody.err.starts_with("NO_SELF: ")) << nobody.err;

  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  // The front matter records the machine, project and branch at save time. The output stamps these
  // and then the current values; the stored branch "old" differs from the current "main".
  write_file(agent("tarvik") / "live_context.md",
             "---\nmachine: TESTBOX\nproject: work\nbranch: old\n---\n## Status\nrunning\n\n"
             "## Pulse Log (gen1)\npulse\n");
  // The signoff file is appended under "Pending Signoff" at the end of the output and is still
  // there afterwards.
  write_file(work_ / ".claude" / "tarvik-signoff.md", "final words");
  RunResult ok = live({"psyche-download", "tarvik"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("<psyche-stamp machine=\"TESTBOX\" project=\"work\" "
                                 "branch=\"old\"/>\n<current machine=\"TESTBOX\" project=\"work\" "
                                 "branch=\"main\""))
      << ok.out;
  EXPECT_NE(ok.out.find("commits_since=\"0\" commits_unpulled=\"0\"/>\n<!-- ATTENTION SELF:"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("-->\n## Status\nrunning\n\n## Pulse Log (gen1)\npulse\n\n"
                        "## Pending Signoff (written "),
            std::string::npos)
      << ok.out;
  EXPECT_TRUE(ok.out.ends_with(")\nfinal words\n")) << ok.out;
  EXPECT_TRUE(fs::exists(work_ / ".claude" / "tarvik-signoff.md"));

  // Suppressing drift for project "work", the working folder's name, removes the ATTENTION SELF
  // comment from the next download.
  ASSERT_EQ(live({"suppress-drift", "tarvik", "work"}).exit_code, 0);
  RunResult quiet = live({"psyche-download", "tarvik"});
  EXPECT_EQ(quiet.out.find("ATTENTION SELF"), std::string::npos) << quiet.out;
}

TEST_F(LiveContextCommands, ClearPsycheKeepsTheClearedContentInTheHistory) {
  RunResult none = live({"clear-psyche", "tarvik"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "NO-CONTEXT:tarvik (nothing to clear \u2014 no stored context)\n");

  RunResult bad = live({"clear-psyche", "tar vik"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:tar vik\n");

  ASSERT_TRUE(ensure_agent_worktree("tarvik"));
  write_file(agent("tarvik") / "live_context.md", "never committed\n");
  // The uncommitted content is first committed ("kept before clearing") and then deleted in a
  // second commit. So `HEAD~1` still holds the old text and the worktree is left clean.
  RunResult ok = live({"clear-psyche", "tarvik"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "live context of tarvik cleared\n");
  EXPECT_FALSE(fs::exists(agent("tarvik") / "live_context.md"));
  EXPECT_EQ(git(agent("tarvik"), {"log", "-2", "--format=%s"}),
            "clear-psyche: tarvik live_context \u2014 cleared\n"
            "clear-psyche: tarvik live_context \u2014 kept before clearing");
  EXPECT_EQ(git(agent("tarvik"), {"show", "HEAD~1:live_context.md"}), "never committed");
  EXPECT_EQ(git(agent("tarvik"), {"status", "--porcelain"}), "");

  RunResult again = live({"psyche-download", "tarvik"});
  EXPECT_EQ(again.err, "NO-CONTEXT:tarvik (no stored context)\n");
}

// A nested perch `tarvik-psyche` and a top-level perch `pemrose-psyche` are listed, with their
// Self being the name without `-psyche`. The wrapper reads running when a live process's pid sits
// in `.psyche-wrapper-<self>.pid`. The listener reads online when a running process's pid is in
// the perch.
TEST_F(LiveContextCommands, ListPsychesNamesEachPsycheWithItsSelf) {
  RunResult empty = live({"list-psyches"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "");

  const auto listener = StandIn::listener({"tarvik-psyche"});
  const auto wrapper = StandIn::wrapper({"tarvik"});
  make_perch(tamselery_dir() / "tarvik", TestPerch{});
  make_perch(tamselery_dir() / "tarvik" / "nested" / "tarvik-psyche",
             TestPerch{}.with_pid(listener.pid()));
  make_perch(tamselery_dir() / "tarvik" / "nested" / "tarvik-w1", TestPerch{});
  make_perch(tamselery_dir() / "pemrose-psyche", TestPerch{}.not_ready());
  write_file(status_dir() / ".psyche-wrapper-tarvik.pid", wrapper.pid());

  RunResult listed = live({"list-psyches"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("PSYCHE:tarvik-psyche self=tarvik wrapper=running listener=online\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("PSYCHE:pemrose-psyche self=pemrose wrapper=stopped "
                            "listener=offline\n"),
            std::string::npos)
      << listed.out;
  // Exactly two lines, so the plain perches `tarvik` and `tarvik-w1` are not listed.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
}

TEST_F(LiveContextCommands, PulseWaitPrintsThePulseLineAfterItsPeriod) {
  for (const char* seconds : {"0", "1"}) {
    RunResult pulse = live({"pulse-wait", seconds});
    EXPECT_EQ(pulse.exit_code, 0) << pulse.err;
    EXPECT_EQ(pulse.out, "PULSE_TRIGGER\n");
  }
  // 18446744073709551615 is the largest 64-bit unsigned value. The command must still be waiting
  // when the 1.5 s timeout hits, with nothing printed.
  RunResult forever = run_tamsel({"live", "pulse-wait", "18446744073709551615"},
                                 {.cwd = work_, .timeout = std::chrono::milliseconds(1500)});
  EXPECT_TRUE(forever.timed_out) << "the longest period is waited, not wrapped round";
  EXPECT_EQ(forever.out, "");
}

}  // namespace
}  // namespace tamsel::test
