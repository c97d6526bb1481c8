/*
 * Checks the pure parsers on literal texts and then doctor_status on a real store. The parsers
 * cover git's porcelain worktree listing, the reverse mapping of branch refs to a scope and a
 * name, and the "Removing worktrees/..." lines of a prune. The store tests use the fixture's
 * ensure_* and commit_* calls to build worktrees, then compare the status rows and orphan names
 * that result.
 */
#include "common/tracked/tracked_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_seed.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel {

// gtest looks up these PrintTo overloads by argument-dependent lookup, so they sit in namespace
// tamsel. A failed EXPECT_EQ then prints entries through debug_string instead of raw bytes.
void PrintTo(const RawWorktreeEntry& e, std::ostream* os) { *os << debug_string(e); }
void PrintTo(const WorktreeRow& r, std::ostream* os) { *os << debug_string(r); }

namespace {

// Puts '\r' before every '\n', so "a\nb\n" becomes "a\r\nb\r\n". This lets one expected list check
// both line endings.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(WorktreePorcelain, ReadsBlocksWithLfOrCrlf) {
  const std::string text =
      "worktree /tmp/seed\nbare\n\n"
      "worktree /tmp/agents/x\nHEAD 0123456789abcdef0123456789abcdef01234567\n"
      "branch refs/heads/a-x\n\n";
  // The third member is true only for the bare block. The fourth is true for a prunable block, as
  // the next test shows. The HEAD hash leaves no trace in the entry.
  const std::vector<RawWorktreeEntry> want = {
      {"/tmp/seed", std::nullopt, true, false},
      {"/tmp/agents/x", "refs/heads/a-x", false, false},
  };
  EXPECT_EQ(parse_worktree_porcelain(text), want);
  EXPECT_EQ(parse_worktree_porcelain(crlf(text)), want);
}

TEST(WorktreePorcelain, PrunableDetachedAndPathlessBlocks) {
  const std::string text =
      "worktree /s\nbare\n\n"
      "worktree /t/agents/gone\nHEAD abc\nbranch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n\n"
      "worktree /t/d\nHEAD abc\ndetached\nlocked\n\n"
      "HEAD abc\n\n\n";
  // The detached block keeps its path but has no branch. Its "locked" line changes nothing shown
  // here. The final block has a HEAD but no "worktree" line, so it yields no entry, and the extra
  // blank lines add none either.
  const std::vector<RawWorktreeEntry> want = {
      {"/s", std::nullopt, true, false},
      {"/t/agents/gone", "refs/heads/a-gone", false, true},
      {"/t/d", std::nullopt, false, false},
  };
  EXPECT_EQ(parse_worktree_porcelain(text), want);
  EXPECT_TRUE(parse_worktree_porcelain("").empty());
}

TEST(ReverseMapBranch, MapsOnlyAgentAndProjectHeads) {
  using R = std::optional<std::pair<WorktreeScope, std::string>>;
  EXPECT_EQ(reverse_map_branch("refs/heads/a-x"), (R{{WorktreeScope::Agent, "x"}}));
  EXPECT_EQ(reverse_map_branch("refs/heads/p-proj"), (R{{WorktreeScope::Project, "proj"}}));
  // Only the first "a-" is stripped: "a-a-b_c" maps to the agent "a-b_c".
  EXPECT_EQ(reverse_map_branch("refs/heads/a-a-b_c"), (R{{WorktreeScope::Agent, "a-b_c"}}));
  // None of these map: another prefix, an empty name after "a-" or "p-", no "refs/heads/" at all,
  // a tag ref, or the empty string.
  for (const char* none : {"refs/heads/main", "refs/heads/x-foo", "refs/heads/a-", "refs/heads/p-",
                           "a-pemrose", "refs/tags/a-x", ""}) {
    EXPECT_EQ(reverse_map_branch(none), std::nullopt) << none;
  }
}

TEST(PruneOrphans, NamesInOrderWithRepeats) {
  // Leading blanks and a CRLF ending are tolerated, and a line with no colon still yields its
  // name. The repeated x is kept twice, in order. An empty name and a line not starting with
  // "Removing" give nothing.
  EXPECT_EQ(
      parse_prune_orphans("Removing worktrees/x: gitdir file points to non-existent location\n"
                          "Removing worktrees/y: gitdir file points to non-existent location\n"
                          "  Removing worktrees/x\r\n"
                          "Removing worktrees/ : nothing\n"
                          "Keeping worktrees/z: no\n"),
      (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_TRUE(parse_prune_orphans("").empty());
  EXPECT_TRUE(parse_prune_orphans("\n").empty());
}

}  // namespace
}  // namespace tamsel

namespace tamsel::test {
namespace {

using TrackedStore = TrackedTest;

TEST_F(TrackedStore, StatusOfAFreshHomeAndOfAMissingGit) {
  TrackedStatus fresh = doctor_status();
  EXPECT_FALSE(fresh.seed_initialized);
  EXPECT_FALSE(fresh.git_missing);
  EXPECT_TRUE(fresh.rows.empty());

  // The seed exists before PATH is pointed at an empty folder. Even so, seed_initialized reads
  // false once git cannot be found, and no rows or orphans are reported.
  ASSERT_TRUE(ensure_seed());
  const fs::path empty = scratch.root() / "nobin";
  fs::create_directories(empty);
  scratch.set_env("PATH", empty.string());
  TrackedStatus missing = doctor_status();
  EXPECT_TRUE(missing.git_missing);
  EXPECT_FALSE(missing.seed_initialized);
  EXPECT_TRUE(missing.rows.empty() && missing.orphans.empty());
}

TEST_F(TrackedStore, StatusRowsOfCleanDirtyLocalOnlyAndOrphan) {
  ASSERT_TRUE(ensure_agent_worktree("clean"));
  ASSERT_TRUE(ensure_agent_worktree("dirty"));
  write_file(agent("dirty") / "a.md", "a");
  write_file(agent("dirty") / "b.md", "b");
  ASSERT_TRUE(ensure_project_worktree("local"));
  write_file(project("local") / "x.md", "x");
  // One commit on the project's branch is what local_only(1) counts. The two uncommitted files in
  // "dirty" are what dirty(2) counts.
  ASSERT_TRUE(commit_project_payload("local", {"x.md"}, "one"));
  ASSERT_TRUE(ensure_agent_worktree("gone"));
  // Deleting the folder leaves git's record of the worktree behind. "gone" therefore comes back as
  // an orphan, not as a row.
  fs::remove_all(agent("gone"));

  const TrackedStatus status = doctor_status();
  EXPECT_TRUE(status.seed_initialized);
  EXPECT_FALSE(status.git_missing);
  std::vector<WorktreeRow> rows = status.rows;
  // The test sorts by name because it does not fix the order of the rows. The bare seed's row has
  // an empty name, so it sorts first.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<WorktreeRow> want = {
      {WorktreeScope::Bare, "", "", WorktreeState::clean()},
      {WorktreeScope::Agent, "clean", "a-clean", WorktreeState::clean()},
      {WorktreeScope::Agent, "dirty", "a-dirty", WorktreeState::dirty(2)},
      {WorktreeScope::Project, "local", "p-local", WorktreeState::local_only(1)},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(status.orphans, std::vector<std::string>{"gone"});
}

}  // namespace
}  // namespace tamsel::test
