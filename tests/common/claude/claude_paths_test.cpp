/*
 * Checks where the Claude projects folder is resolved from environment variables, the exit taken
 * when nothing is available, how a project path becomes a folder name, and how path text is turned
 * into forward-slash form.
 */
#include "common/claude/claude_paths.hpp"

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::HomeTest;

// The order traced here is CLAUDE_CONFIG_DIR/projects, then USERPROFILE/.claude/projects, then the
// home folder's .claude/projects. An empty variable counts the same as an unset one.
TEST_F(HomeTest, ClaudeProjectsFolderFallsBackToHome) {
  const fs::path c = scratch.root() / "c";
  const fs::path u = scratch.root() / "u";
  scratch.set_env("CLAUDE_CONFIG_DIR", c.string());
  scratch.set_env("USERPROFILE", u.string());
  EXPECT_EQ(claude_projects_root(), c / "projects");
  scratch.set_env("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(claude_projects_root(), u / ".claude" / "projects");
  scratch.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  scratch.set_env("USERPROFILE", "");
  EXPECT_EQ(claude_projects_root(), scratch.home() / ".claude" / "projects");
  // Resolving the path does not create the folder.
  EXPECT_FALSE(fs::exists(scratch.home() / ".claude"));
}

TEST_F(HomeTest, ClaudeProjectsFolderWithNothingToGoOnEndsTheProcess) {
  scratch.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  scratch.set_env("HOME", std::nullopt);
  // The death test expects exit code 1 and stderr starting with this text.
  EXPECT_EXIT(claude_projects_root(), ::testing::ExitedWithCode(1),
              "^USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: ");
}

// A multi-byte UTF-8 sequence maps to one dash, so "Caf", that character and a space give two
// dashes. Each invalid byte gives a dash of its own, and an existing dash is kept.
TEST(ClaudePaths, ProjectFolderNamesMapEveryOtherCharacterToOneDash) {
  const std::pair<fs::path, std::string> cases[] = {
      {"/home/u/app", "-home-u-app"},    {"/work/.cache/tracked", "-work--cache-tracked"},
      {"/work/my_app", "-work-my-app"},  {"C:\\work\\app", "C--work-app"},
      {"/w/Caf\xC3\xA9 x", "-w-Caf--x"}, {"/w/\xFF\xFE-9", "-w----9"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(encode_project_path(path), name) << path;
}

TEST(ClaudePaths, ForwardSlashText) {
  // The long-path prefix is dropped, a UNC path keeps its leading double slash, and an invalid
  // byte becomes U+FFFD.
  EXPECT_EQ(to_forward_slash("\\\\?\\C:\\dir\\file.md"), "C:/dir/file.md");
  EXPECT_EQ(to_forward_slash("C:\\dir\\file.md"), "C:/dir/file.md");
  EXPECT_EQ(to_forward_slash("\\\\server\\share\\x"), "//server/share/x");
  EXPECT_EQ(to_forward_slash("/home/user/.claude/pemrose.md"), "/home/user/.claude/pemrose.md");
  EXPECT_EQ(to_forward_slash("/d/\xFF.md"), "/d/\xEF\xBF\xBD.md");
}

}  // namespace
}  // namespace tamsel
