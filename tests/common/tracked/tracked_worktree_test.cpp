/*
 * Exercises ensure_agent_worktree and ensure_project_worktree on a scratch store. The cases cover
 * first creation, re-attaching a deleted folder with its history, the folder and branch names, and
 * refusing bad ids before anything is made. They also cover salvaging a pre-filled folder,
 * sweeping only a stale empty index.lock, and two processes racing from an empty home.
 * admin_entries counts the seed's per-worktree admin folders, showing that repeat calls add none.
 */
#include "common/tracked/tracked_worktree.hpp"

#include <chrono>

#include "common/tracked/tracked_commit.hpp"
#include "support/forked.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

using TrackedWorktree = TrackedTest;

// fs::directory_iterator throws if seed/worktrees does not exist, so call this only after a
// worktree has been made.
std::size_t admin_entries(const fs::path& seed) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(seed / "worktrees")) ++n;
  return n;
}

TEST_F(TrackedWorktree, AgentWorktreeIsMadeOnceAndReattachedWithItsHistory) {
  auto made = ensure_agent_worktree("pemrose");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(*made, agent("pemrose"));
  // A regular .git file, not a folder, marks a linked worktree that points back into the seed. Its
  // branch is the id with the "a-" prefix.
  EXPECT_TRUE(fs::is_regular_file(agent("pemrose") / ".git"));
  EXPECT_EQ(git(agent("pemrose"), {"symbolic-ref", "--short", "HEAD"}), "a-pemrose");

  write_file(agent("pemrose") / "live_context.md", "kept\n");
  ASSERT_TRUE(commit_agent_payload_with_timeout("pemrose", {"live_context.md"}, "context-save",
                                                std::chrono::seconds(2)));
  const std::string head = git(agent("pemrose"), {"rev-parse", "HEAD"});

  // A second call on a live worktree must not register it again, so the count stays 1.
  ASSERT_TRUE(ensure_agent_worktree("pemrose"));
  EXPECT_EQ(admin_entries(seed()), 1u);

  // With the folder deleted, the call rebuilds it on the same branch: HEAD and the committed file
  // return. The stale record is not left beside a new one, so the count stays 1.
  fs::remove_all(agent("pemrose"));
  auto back = ensure_agent_worktree("pemrose");
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(git(agent("pemrose"), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(read_file(agent("pemrose") / "live_context.md"), "kept\n");
  EXPECT_EQ(admin_entries(seed()), 1u);
}

// The folder is named by the bare id, while the branch gets "p-": projects/my_app on
// refs/heads/p-my_app.
TEST_F(TrackedWorktree, ProjectWorktreeHasNoPrefixOnItsFolder) {
  auto made = ensure_project_worktree("my_app");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(*made, project("my_app"));
  EXPECT_EQ(git(seed(), {"for-each-ref", "--format=%(refname)", "refs/heads/p-my_app"}),
            "refs/heads/p-my_app");
}

TEST_F(TrackedWorktree, RefusedNamesTouchNothing) {
  // Each id is refused with invalid_id naming it, for both scopes. The set is path traversal,
  // empty, a blank, a slash, a dot and shell substitution. Since vmr_home never appears, the check
  // comes before any folder is created.
  for (const char* bad : {"../etc", "", "a b", "a/b", "x.y", "$(id)"}) {
    auto agent_result = ensure_agent_worktree(bad);
    ASSERT_FALSE(agent_result) << bad;
    EXPECT_EQ(agent_result.error(), TrackedError::invalid_id(bad));
    auto project_result = ensure_project_worktree(bad);
    ASSERT_FALSE(project_result) << bad;
    EXPECT_EQ(project_result.error(), TrackedError::invalid_id(bad));
  }
  EXPECT_FALSE(fs::exists(scratch.vmr_home()));
}

TEST_F(TrackedWorktree, FilledFolderIsSalvagedIntoTheWorktree) {
  write_file(project("notes") / "stray.md", "stray content");
  testing::internal::CaptureStderr();
  auto made = ensure_project_worktree("notes");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(fs::exists(project("notes") / ".git"));
  EXPECT_EQ(read_file(project("notes") / "stray.md"), "stray content");
  // Only "notes" is left in projects, so the aside copy used during salvage is gone afterwards.
  // The message counts the one restored file.
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(tracked() / "projects")) {
    siblings.push_back(e.path().filename().string());
  }
  EXPECT_EQ(siblings, std::vector<std::string>{"notes"});
  EXPECT_EQ(err, "tracked: salvaged pre-populated " + project("notes").string() +
                     " (moved aside, materialized worktree, restored 1 entries)\n");
}

TEST_F(TrackedWorktree, OnlyAStaleEmptyIndexLockIsSwept) {
  ASSERT_TRUE(ensure_agent_worktree("x"));
  const fs::path lock = seed() / "worktrees" / "x" / "index.lock";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string content;
    std::chrono::seconds age;
    bool swept;
  };
  // Only an empty lock well past the age limit goes: empty at 120 s is swept, empty at 30 s is
  // kept, and "busy" at 120 s is kept. The message names the limit as 60 s and 0 bytes. Each case
  // deletes the lock afterwards so the next case starts fresh.
  for (const Case& c :
       {Case{"", std::chrono::seconds(120), true}, Case{"", std::chrono::seconds(30), false},
        Case{"busy", std::chrono::seconds(120), false}}) {
    write_file(lock, c.content);
    fs::last_write_time(lock, now - c.age);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_agent_worktree("x"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!fs::exists(lock), c.swept) << c.content << " " << c.age.count();
    EXPECT_EQ(err, c.swept ? "tracked: removed stale index.lock at " + lock.string() +
                                 " (>60s old, 0 bytes)\n"
                           : "");
    fs::remove(lock);
  }
}

TEST_F(TrackedWorktree, StaleLockIsFoundWhenAnAgentAndAProjectShareAName) {
  ASSERT_TRUE(ensure_agent_worktree("same"));
  ASSERT_TRUE(ensure_project_worktree("same"));
  // Git names the second administrative folder apart; the project's lock lives there.
  std::string marker = read_file(project("same") / ".git");  // "gitdir: <admin>\n"
  // Trims the trailing newline; substr(8) then drops the 8-character "gitdir: " prefix to leave
  // the admin path.
  marker.erase(marker.find_last_not_of('\n') + 1);
  const std::string admin = fs::path(marker.substr(8)).filename().string();
  // Git gave the project's admin folder a different name from the agent's "same", so a lock looked
  // up by id alone would be missed.
  ASSERT_NE(admin, "same");
  const fs::path lock = seed() / "worktrees" / admin / "index.lock";
  write_file(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(120));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_project_worktree("same"));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(TrackedWorktree, TwoProcessesEnsuringOneWorktreeBothSucceed) {
  // Both start on a store that does not exist yet, so they race the seed too.
  EXPECT_TRUE(run_in_children(2, [](int) { return ensure_agent_worktree("racer").has_value(); }));
  EXPECT_TRUE(fs::exists(agent("racer") / ".git"));
  EXPECT_EQ(admin_entries(seed()), 1u);
  // Exactly one commit is reachable from any ref, and one admin entry exists, after both children
  // ran.
  EXPECT_EQ(git(seed(), {"rev-list", "--all", "--count"}), "1");
}

}  // namespace
}  // namespace tamsel::test
