/*
 * Tests drop_path_problem, which returns nullopt for an acceptable drop path and otherwise a short
 * reason. A path passes only when it is absolute, has no . or .. component, sits directly in the
 * required dot-folder, and is named after the self and the kind joined by a dash, with ".md".
 */
#include "live/wrapper/file_drop.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

TEST(DropPath, OnlyTheSelfsOwnFileInAClaudeFolder) {
  struct Case {
    const char* kind;
    const char* path;
    std::optional<std::string> problem;
  };
  // Repeated slashes pass, so empty components are not taken for . or ..; a trailing slash is "not
  // a file path". An extra prefix or a name belonging to the other kind fails the exact-name
  // check.
  const Case cases[] = {
      {"commune", "/home/u/app/.claude/pemrose-commune.md", std::nullopt},
      {"signoff", "/home/u/app/.claude/pemrose-signoff.md", std::nullopt},
      {"commune", "//home//u/app/.claude//pemrose-commune.md", std::nullopt},
      {"commune", "home/u/app/.claude/pemrose-commune.md", "not an absolute path"},
      {"commune", "/home/u/../../etc/.claude/pemrose-commune.md", "a . or .. component"},
      {"commune", "/home/u/app/./.claude/pemrose-commune.md", "a . or .. component"},
      {"commune", "/home/u/app/.claude/../pemrose-commune.md", "a . or .. component"},
      {"commune", "/home/u/app/.claude/sub/pemrose-commune.md", "not in a .claude folder"},
      {"commune", "/home/u/app/claude/pemrose-commune.md", "not in a .claude folder"},
      {"commune", "/pemrose-commune.md", "not in a .claude folder"},
      {"commune", "/home/u/app/.claude/mallory-commune.md", "not named pemrose-commune.md"},
      {"commune", "/home/u/app/.claude/xpemrose-commune.md", "not named pemrose-commune.md"},
      {"commune", "/home/u/app/.claude/pemrose-signoff.md", "not named pemrose-commune.md"},
      {"signoff", "/home/u/app/.claude/pemrose-signoff.md/", "not a file path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drop_path_problem("pemrose", c.kind, c.path), c.problem) << c.path;
  }
}

}  // namespace
}  // namespace tamsel::wrapper
