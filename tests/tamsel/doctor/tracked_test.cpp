#include "tamsel/doctor/tracked.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_seed.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"
#include "support/perch_tree.hpp"

namespace tamsel::test {
namespace {

TEST(DoctorTrackedRows, GitMissingAndSeedAbsentAreOneRowEach) {
  TrackedStatus missing;
  missing.git_missing = true;
  EXPECT_EQ(tracked_rows(missing, true),
            (DiagRows{{"tracked", DiagStatus::Fail,
                       "git missing -- tracked-dir not versioned (commune/signoff still "
                       "functional)"}}));
  EXPECT_EQ(tracked_rows(TrackedStatus{}, true),
            (DiagRows{{"tracked", DiagStatus::Pass,
                       "not yet initialized (will auto-init on first commune/signoff)"}}));
}

using DoctorTracked = TrackedTest;

TEST_F(DoctorTracked, WorktreeRowsWithStateAndAgentActivity) {
  ASSERT_TRUE(ensure_agent_worktree("s1"));
  ASSERT_TRUE(ensure_project_worktree("webapp"));
  DiagRows rows = check_tracked_layout(false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (DiagResult{"tracked", DiagStatus::Pass,
                                 "seed initialized at " + seed().string()}));
  EXPECT_EQ(rows[1], (DiagResult{"tracked:agent:s1", DiagStatus::Pass, "s1 \u2192 a-s1 \u2192 clean"}));
  EXPECT_EQ(rows[2], (DiagResult{"tracked:project:webapp", DiagStatus::Pass,
                                 "webapp \u2192 p-webapp \u2192 clean"}));

  write_file(agent("s1") / "note.md", "x");
  make_perch(tamselery_dir() / "s1");
  rows = check_tracked_layout(false);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (DiagResult{"tracked:agent:s1", DiagStatus::Warn,
                                 "s1 \u2192 a-s1 \u2192 dirty (1 modified)"}));
  EXPECT_EQ(rows[2], (DiagResult{"tracked", DiagStatus::Pass,
                                 "  last_started=2025-01-02 03:04:05 PST, last_machine=TESTBOX, "
                                 "last_project=-"}));
  EXPECT_EQ(rows[3], (DiagResult{"tracked", DiagStatus::Pass,
                                 "  path=" + (agent("s1") / "info.json").string()}));
  EXPECT_EQ(rows[4].name, "tracked:project:webapp");

  ASSERT_TRUE(commit_agent_payload("s1", {"note.md"}, "one"));
  write_file(agent("s1") / "two.md", "y");
  ASSERT_TRUE(commit_agent_payload("s1", {"two.md"}, "two"));
  EXPECT_EQ(check_tracked_layout(false)[1].detail, "s1 \u2192 a-s1 \u2192 2 local");
}

TEST_F(DoctorTracked, OrphanWorktreesAreReportedAndPruned) {
  ASSERT_TRUE(ensure_agent_worktree("gone"));
  fs::remove_all(agent("gone"));
  const DiagResult orphan{"tracked", DiagStatus::Warn,
                          "orphan worktree at seed/worktrees/gone (run --fix to prune)"};
  EXPECT_EQ(check_tracked_layout(false), (DiagRows{check_tracked_layout(false)[0], orphan}));
  EXPECT_EQ(check_tracked_layout(true).back(),
            (DiagResult{"tracked", DiagStatus::Pass, "pruned 1 orphan worktree(s)"}));
  EXPECT_EQ(check_tracked_layout(false).size(), 1u);  // the seed alone
}

}  // namespace
}  // namespace tamsel::test
