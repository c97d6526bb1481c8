#include "common/tracked/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/perch/home.hpp"
#include "common/tracked/settings.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git;
using test::read_file;
using test::write_file;

using SyncHome = test::HomeTest;

// An agent worktree of the tracked store and a bare repository on disk as
// its remote, on a clock the test sets.
class SyncTest : public test::HomeTest {
 protected:
  void SetUp() override {
    test::init_bare(remote);
    wt = psyche_dir() / "agents" / "pemrose";
    test::init_repo(wt, "a-pemrose");
    commit_file(wt, "live_context.md", "one\n", "first");
  }

  void enable(const std::string& url) {
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = url;
    ASSERT_TRUE(write_sync_settings(s));
  }

  // A second machine's clone of the agent's branch.
  fs::path clone_other() {
    fs::path other = scratch.root() / "other";
    git(scratch.root(), {"clone", "-q", "-b", "a-pemrose", remote.string(), other.string()});
    return other;
  }

  std::string remote_head() { return git(remote, {"rev-parse", "a-pemrose"}); }
  std::string head() { return git(wt, {"rev-parse", "HEAD"}); }
  bool stash_empty() { return git(wt, {"stash", "list"}).empty(); }
  bool rebasing() { return fs::exists(wt / ".git" / "rebase-merge"); }

  fs::path remote = scratch.root() / "remote.git";
  fs::path wt;
  std::string now = "2026-05-24T12:00:00Z";
  SyncClock clock = [this] { return now; };
};

TEST_F(SyncTest, FirstPushAddsOriginOnceAndKeepsUncommittedWork) {
  enable(remote.string());
  maybe_add_origin(wt);
  maybe_add_origin(wt);
  EXPECT_EQ(git(wt, {"remote"}), "origin");
  EXPECT_EQ(git(wt, {"remote", "get-url", "origin"}), remote.string());

  write_file(wt / "live_context.md", "edited, not committed\n");
  write_file(wt / "notes.md", "untracked\n");
  sync_after_commit("a-pemrose", wt, clock);

  EXPECT_EQ(remote_head(), head());
  EXPECT_EQ(read_file(wt / "live_context.md"), "edited, not committed\n");
  EXPECT_EQ(read_file(wt / "notes.md"), "untracked\n");
  EXPECT_TRUE(stash_empty());
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.last_failure_reason);
  EXPECT_FALSE(s.next_retry_after_ts);
}

TEST_F(SyncTest, PullTakesAConcurrentChangeAndPushesBoth) {
  enable(remote.string());
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  fs::path other = clone_other();
  commit_file(other, "elsewhere.md", "from the other machine\n", "other");
  git(other, {"push", "-q", "origin", "a-pemrose"});

  std::string mine = commit_file(wt, "mine.md", "mine\n", "mine");
  write_file(wt / "live_context.md", "still editing\n");
  sync_after_commit("a-pemrose", wt, clock);

  EXPECT_EQ(remote_head(), head());
  EXPECT_EQ(read_file(wt / "elsewhere.md"), "from the other machine\n");
  EXPECT_EQ(read_file(wt / "mine.md"), "mine\n");
  EXPECT_EQ(read_file(wt / "live_context.md"), "still editing\n");
  EXPECT_EQ(git(wt, {"log", "--format=%s"}), "mine\nother\nfirst");
  EXPECT_TRUE(stash_empty());
  EXPECT_FALSE(rebasing());
  EXPECT_EQ(read_sync_settings().consecutive_failures, 0u);
}

TEST_F(SyncTest, AConflictLeavesTheBranchAndTheWorkWhereTheyWere) {
  enable(remote.string());
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  fs::path other = clone_other();
  git(other, {"rm", "-q", "live_context.md"});
  git(other, {"commit", "-q", "-m", "drop it"});
  git(other, {"push", "-q", "origin", "a-pemrose"});

  std::string mine = commit_file(wt, "live_context.md", "two\n", "edit it");
  write_file(wt / "notes.md", "untracked\n");
  sync_after_commit("a-pemrose", wt, clock);

  EXPECT_FALSE(rebasing());
  EXPECT_EQ(head(), mine);
  EXPECT_EQ(git(wt, {"symbolic-ref", "--short", "HEAD"}), "a-pemrose");
  EXPECT_EQ(read_file(wt / "live_context.md"), "two\n");
  EXPECT_EQ(read_file(wt / "notes.md"), "untracked\n");
  EXPECT_TRUE(stash_empty());
  EXPECT_NE(remote_head(), mine);
  // The rebase and then the refused push each count.
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 2u);
  EXPECT_TRUE(s.last_failure_reason && s.last_failure_reason->starts_with("nonzero: "));
  EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:05:00Z");
  EXPECT_EQ(s.recovered_aborts, 0u);
}

TEST_F(SyncTest, UncommittedWorkThatClashesWithThePullStaysInTheStash) {
  enable(remote.string());
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  fs::path other = clone_other();
  commit_file(other, "live_context.md", "theirs\n", "theirs");
  git(other, {"push", "-q", "origin", "a-pemrose"});

  write_file(wt / "live_context.md", "uncommitted\n");
  sync_after_commit("a-pemrose", wt, clock);

  EXPECT_EQ(read_file(wt / "live_context.md"), "theirs\n");  // no conflict markers left
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(wt, {"stash", "list"}).find('\n'), std::string::npos);
  EXPECT_EQ(git(wt, {"show", "stash@{0}:live_context.md"}), "uncommitted");
  EXPECT_EQ(remote_head(), head());
}

TEST_F(SyncTest, AnUnreachableRemoteIsCountedAndWaitsForItsGate) {
  enable((scratch.root() / "missing.git").string());
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.last_failure_ts, "2026-05-24T12:00:00Z");
  EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:01:00Z");
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_NE(s.last_failure_reason->find("does not appear to be a git repository"),
            std::string::npos)
      << *s.last_failure_reason;

  now = "2026-05-24T12:00:59Z";
  sync_after_commit("a-pemrose", wt, clock);
  async_pull("pemrose", std::nullopt, clock);
  EXPECT_EQ(read_sync_settings().consecutive_failures, 1u);

  now = "2026-05-24T12:01:00Z";
  sync_after_commit("a-pemrose", wt, clock);
  s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 2u);
  EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:06:00Z");
}

TEST_F(SyncTest, NothingRunsUnlessEnabledAndTheGateIsOpen) {
  SyncSettings s;
  s.remote_url = remote.string();
  ASSERT_TRUE(write_sync_settings(s));  // state Unset
  maybe_add_origin(wt);
  EXPECT_EQ(git(wt, {"remote"}), "");

  git(wt, {"remote", "add", "origin", remote.string()});
  sync_after_commit("a-pemrose", wt, clock);
  s.state = SyncState::Enabled;
  s.next_retry_after_ts = "2099-01-01T00:00:00Z";
  ASSERT_TRUE(write_sync_settings(s));
  sync_after_commit("a-pemrose", wt, clock);
  async_pull("pemrose", "claude_skill_tamsel", clock);
  EXPECT_EQ(git(remote, {"for-each-ref"}), "");
  EXPECT_EQ(read_sync_settings(), s);
}

TEST_F(SyncTest, RemoteAddressesThatAreRefusedOrCarrySecrets) {
  enable("-uhack");
  maybe_add_origin(wt);
  EXPECT_EQ(git(wt, {"remote"}), "");

  // Nothing listens on port 1: the push fails at once.
  enable("https://bob:hunter2@127.0.0.1:1/r.git");
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  SyncSettings s = read_sync_settings();
  ASSERT_TRUE(s.last_failure_reason);
  EXPECT_EQ(s.last_failure_reason->find("hunter2"), std::string::npos) << *s.last_failure_reason;
  EXPECT_EQ(s.consecutive_failures, 1u);
}

TEST_F(SyncTest, AFolderWithoutItsOwnRepositoryIsLeftAlone) {
  enable(remote.string());
  fs::path inner = wt / "plain";  // inside the agent's repository, no .git of its own
  fs::create_directories(inner);
  maybe_add_origin(inner);
  EXPECT_EQ(git(wt, {"remote"}), "");
}

TEST_F(SyncTest, AsyncPullPullsTheAgentAndTheProjectAndPushesNothing) {
  fs::path project = psyche_dir() / "projects" / "claude_skill_tamsel";
  test::init_repo(project, "p-claude_skill_tamsel");
  commit_file(project, "pemrose.md", "p\n", "project first");
  enable(remote.string());
  for (const auto& [dir, branch] :
       {std::pair{wt, "a-pemrose"}, std::pair{project, "p-claude_skill_tamsel"}}) {
    maybe_add_origin(dir);
    git(dir, {"push", "-q", "origin", branch});
  }
  fs::path other = scratch.root() / "other";
  git(scratch.root(), {"clone", "-q", remote.string(), other.string()});
  for (const std::string branch : {"a-pemrose", "p-claude_skill_tamsel"}) {
    git(other, {"checkout", "-q", branch});
    commit_file(other, "news-" + branch + ".md", "news\n", "news");
    git(other, {"push", "-q", "origin", branch});
  }
  std::string mine = commit_file(wt, "mine.md", "mine\n", "mine");

  async_pull("pemrose", "claude_skill_tamsel", clock);
  EXPECT_EQ(read_file(wt / "news-a-pemrose.md"), "news\n");
  EXPECT_EQ(read_file(project / "news-p-claude_skill_tamsel.md"), "news\n");
  EXPECT_EQ(read_file(wt / "mine.md"), "mine\n");
  EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", "a-pemrose"}), "news");

  async_pull("../pemrose", std::nullopt, clock);  // refused before any path is made
  async_pull("pemrose", "../x", clock);
}

TEST_F(SyncHome, StaleRebaseStateIsAbortedAndCounted) {
  fs::path root = scratch.root();
  fs::path gitdir_with = root / "seed" / "worktrees" / "x";
  fs::create_directories(gitdir_with / "rebase-apply");
  fs::path gitdir_without = root / "seed" / "worktrees" / "y";
  fs::create_directories(gitdir_without);
  fs::create_directories(root / "merge" / ".git" / "rebase-merge");
  fs::create_directories(root / "apply" / ".git" / "rebase-apply");
  write_file(root / "linked" / ".git", "gitdir: " + gitdir_with.string() + "\n");
  write_file(root / "relative" / ".git", "gitdir: ../seed/worktrees/x\n");
  write_file(root / "clean-linked" / ".git", "gitdir: " + gitdir_without.string() + "\n");
  fs::create_directories(root / "plain" / ".git");
  fs::create_directories(root / "nothing");

  EXPECT_TRUE(rebase_state_in_gitdir(root / "linked"));
  EXPECT_TRUE(rebase_state_in_gitdir(root / "relative"));
  EXPECT_FALSE(rebase_state_in_gitdir(root / "clean-linked"));
  EXPECT_FALSE(rebase_state_in_gitdir(root / "merge"));  // .git is no file

  const std::pair<const char*, bool> cases[] = {{"nothing", false},      {"plain", false},
                                                {"clean-linked", false}, {"merge", true},
                                                {"apply", true},         {"linked", true}};
  std::uint32_t aborts = 0;
  for (auto [name, stale] : cases) {
    EXPECT_EQ(abort_stale_rebase(root / name), stale) << name;
    if (stale) ++aborts;
    EXPECT_EQ(read_sync_settings().recovered_aborts, aborts) << name;
  }
}

TEST_F(SyncTest, APullFinishesOffARebaseThatAnEarlierRunLeftBehind) {
  enable(remote.string());
  maybe_add_origin(wt);
  sync_after_commit("a-pemrose", wt, clock);
  git(wt, {"checkout", "-q", "-b", "side", "HEAD~0"});
  commit_file(wt, "live_context.md", "side\n", "side");
  git(wt, {"checkout", "-q", "a-pemrose"});
  commit_file(wt, "live_context.md", "main\n", "main");
  EXPECT_NE(test::git_status(wt, {"rebase", "side"}), 0);  // stops at its conflict
  ASSERT_TRUE(rebasing());

  sync_after_commit("a-pemrose", wt, clock);
  EXPECT_FALSE(rebasing());
  EXPECT_EQ(remote_head(), head());
  EXPECT_EQ(read_file(wt / "live_context.md"), "main\n");
  EXPECT_EQ(read_sync_settings().recovered_aborts, 1u);
}

TEST_F(SyncHome, EnumerateWorktreesAndLocalBranches) {
  fs::path tracked = psyche_dir();
  for (const char* dir : {"agents/pemrose", "agents/tarvik", "projects/claude_skill_tamsel"}) {
    write_file(tracked / dir / ".git", "gitdir: /seed/.git/worktrees/x\n");
  }
  fs::create_directories(tracked / "agents" / "nogit");
  std::vector<std::string> names;
  auto found = enumerate_worktrees();
  for (const auto& p : found) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "claude_skill_tamsel");
  std::sort(names.begin(), names.end() - 1);
  EXPECT_EQ(names, (std::vector<std::string>{"pemrose", "tarvik", "claude_skill_tamsel"}));

  fs::path repo = scratch.root() / "repo";
  test::init_repo(repo);
  commit_file(repo, "a", "a", "a");
  git(repo, {"branch", "second"});
  EXPECT_EQ(list_local_branches(repo), (std::vector<std::string>{"main", "second"}));
  auto missing = list_local_branches(scratch.root() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, GitError::Kind::Nonzero);
}

}  // namespace
}  // namespace tamsel
