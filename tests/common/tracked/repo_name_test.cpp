/*
 * Checks how repository names are derived. parse_remote_basename splits remote URLs, and
 * find_git_root_name walks up to the nearest folder holding a .git entry.
 * derive_current_repo_names combines the working directory's root with its origin remote.
 * project_name_from_cwd_path refuses anything inside the psyche store, and
 * resolve_self_project_name_via_info_cwd reads a perch's recorded cwd. The RepoNames fixture saves
 * the process working directory in SetUp and restores it in TearDown, because tests change it with
 * fs::current_path. git_init creates real repositories by running git through run_program.
 */
#include "common/tracked/repo_name.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/perch/home.hpp"
#include "common/perch/spawn.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Only one trailing ".git" is removed, and only in exact lower case. Forward slashes and colons
// both split, but backslashes do not, so the drive-letter path yields everything after its colon.
// An empty last part or a bare ".git" gives nullopt.
TEST(RemoteBasename, TakesTheLastPartWithoutOneGitEnding) {
  struct Case {
    const char* url;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"https://example.com/owner/repo.git", "repo"},
      {"https://example.com/owner/repo", "repo"},
      {"git@example.com:owner/repo.git", "repo"},
      {"example.com:repo.git", "repo"},
      {"repo.git.git", "repo.git"},
      {"https://example.com/owner/Repo.GIT", "Repo.GIT"},
      {"C:\\src\\repo.git", "\\src\\repo"},
      {"", std::nullopt},
      {"https://example.com/owner/", std::nullopt},
      {".git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_basename(c.url), c.name) << c.url;
}

class RepoNames : public test::HomeTest {
 protected:
  void SetUp() override { original_ = fs::current_path(); }
  void TearDown() override { fs::current_path(original_); }

  // A real repository at `dir`, with `origin` at `url` when given.
  void git_init(const fs::path& dir, const std::optional<std::string>& url = std::nullopt) {
    fs::create_directories(dir);
    ASSERT_EQ(run_program("git", {"init", "-q", dir.string()})->exit_code, 0);
    // origin is added only when a URL is passed, so the "noremote" case has no remote at all.
    if (url) {
      ASSERT_EQ(
          run_program("git", {"-C", dir.string(), "remote", "add", "origin", *url})->exit_code, 0);
    }
  }

  fs::path original_;
};

TEST_F(RepoNames, GitRootIsTheNearestFolderWithAGitEntry) {
  auto project = scratch.root() / "proj";
  fs::create_directories(project / ".git");
  fs::create_directories(project / "a" / "b");
  EXPECT_EQ(find_git_root_name(project / "a" / "b"), "proj");
  // A trailing empty component and subfolders that do not exist still resolve upward to "proj".
  EXPECT_EQ(find_git_root_name(project / "a" / "b" / ""), "proj");
  EXPECT_EQ(find_git_root_name(project / "missing" / "deeper"), "proj");

  auto linked = scratch.root() / "wt";
  fs::create_directories(linked / "src");
  // A .git file, as a linked worktree has, counts just like a .git folder.
  std::ofstream(linked / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(find_git_root_name(linked / "src"), "wt") << "a worktree's .git file counts";

  auto dangling = scratch.root() / "dangling";
  fs::create_directories(dangling);
  // A .git symlink pointing nowhere is not accepted as a root entry.
  fs::create_symlink(scratch.root() / "nowhere", dangling / ".git");
  EXPECT_EQ(find_git_root_name(dangling), std::nullopt);
}

TEST_F(RepoNames, CurrentNamesComeFromTheRootAndItsOrigin) {
  auto plain = scratch.root() / "plain";
  fs::create_directories(plain);
  fs::current_path(plain);
  // With no git root, the single name is the working directory's own folder name.
  EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"plain"}));

  struct Case {
    const char* dir;
    std::optional<std::string> url;
    std::vector<std::string> names;
  };
  // The names are the root folder, then the origin basename when it differs. The comparison is
  // case-sensitive, so "cased" and "Cased" both appear. An origin with no usable basename adds
  // nothing.
  const Case cases[] = {
      {"same", "https://example.com/o/same.git", {"same"}},
      {"same2", "git@example.com:o/same2", {"same2"}},
      {"local", "https://example.com/o/upstream.git", {"local", "upstream"}},
      {"cased", "https://example.com/o/Cased.git", {"cased", "Cased"}},
      {"noremote", std::nullopt, {"noremote"}},
      {"slash", "https://example.com/o/", {"slash"}},
  };
  for (const auto& c : cases) {
    auto repo = scratch.root() / c.dir;
    git_init(repo, c.url);
    fs::create_directories(repo / "sub" / "dir");
    fs::current_path(repo / "sub" / "dir");
    EXPECT_EQ(derive_current_repo_names(), c.names) << c.dir;
  }

  // PATH now points at an empty folder, so git cannot run. The working directory is still inside
  // "slash" from the last case, and its root is still found through the .git entry alone.
  scratch.set_env("PATH", (scratch.root() / "no-git-here").string());
  EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"slash"})) << "without git";
}

TEST_F(RepoNames, ProjectNameIsAGitRootAndNeverTheTrackedStore) {
  auto project = scratch.root() / "proj";
  fs::create_directories(project / ".git");
  fs::create_directories(project / "a" / "b");
  EXPECT_EQ(project_name_from_cwd_path(project / "a" / "b"), "proj");
  // Unlike derive_current_repo_names, there is no fallback to the folder name: no git root means
  // nullopt.
  EXPECT_EQ(project_name_from_cwd_path(scratch.root() / "nothing" / "here"), std::nullopt);
  fs::create_directories(scratch.root() / "plain");
  EXPECT_EQ(project_name_from_cwd_path(scratch.root() / "plain"), std::nullopt);

  // The store gets a .git of its own, yet it and every path inside it, even one that does not
  // exist, give nullopt.
  auto store = psyche_dir();
  fs::create_directories(store / ".git");
  fs::create_directories(store / "agents" / "me");
  EXPECT_EQ(project_name_from_cwd_path(store), std::nullopt);
  EXPECT_EQ(project_name_from_cwd_path(store / "agents" / "me"), std::nullopt);
  EXPECT_EQ(project_name_from_cwd_path(store / "agents" / "gone"), std::nullopt)
      << "a folder inside the store that no longer exists";

  auto other = scratch.root() / "work" / "tracked";
  fs::create_directories(other / ".git");
  EXPECT_EQ(project_name_from_cwd_path(other), "tracked");
  // This path shares leading text with the store's path without lying inside it. It must still
  // resolve, so the store test has to compare path components, not string prefixes.
  auto beside =
      store.parent_path() / "trackedness" / "tracked";  // its text begins like the store's
  fs::create_directories(beside / ".git");
  EXPECT_EQ(project_name_from_cwd_path(beside), "tracked");
}

TEST_F(RepoNames, SelfProjectComesFromTheRecordedCwdOnly) {
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("nobody"), std::nullopt);
  // An id holding ".." is refused just like an unknown one.
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("../x"), std::nullopt);

  auto perch = test::make_perch(tamselery_dir() / "me");
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("me"), std::nullopt) << "no cwd recorded";

  auto project = scratch.root() / "proj";
  fs::create_directories(project / ".git");
  fs::create_directories(project / "src");
  std::string record = test::perch_record("me", {});
  // The record text ends in '}'. Swapping it for a comma lets a "cwd" member be appended before
  // the object is closed again. The trailing "//" in that cwd still resolves to "proj".
  record.back() = ',';
  std::ofstream(perch / "info.json", std::ios::trunc)
      << record << "\"cwd\":\"" << (project / "src").string() << "//\"}";
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("me"), "proj");
}

}  // namespace
}  // namespace tamsel
