/*
 * Checks how another claude program is found: a candidate must exist, be executable, be writable
 * by its owner alone, and differ from the program already in use, while the candidate list names
 * two per-user install places.
 */
#include "live/wrapper/checked_turn.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;

class InstalledClaude : public test::HomeTest {
 protected:
  // Each name gets its own folder, so every candidate file can be called claude while carrying a
  // different mode.
  fs::path program(const std::string& name, fs::perms perms) {
    const fs::path path = scratch.root() / name / "claude";
    test::write_file(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
    return path;
  }
  // This works out to mode 0755: group and others may read and run the file but not write it.
  static constexpr fs::perms kOwnerExec = fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec;
};

TEST_F(InstalledClaude, OnlyAnExecutableNobodyElseCanWrite) {
  const fs::path good = program("good", kOwnerExec);
  const fs::path shared = program("shared", kOwnerExec | fs::perms::group_write);
  const fs::path open = program("open", kOwnerExec | fs::perms::others_write);
  const fs::path plain = program("plain", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path missing = scratch.root() / "missing" / "claude";

  // The four refused candidates ahead of good are skipped, so good is returned.
  EXPECT_EQ(find_installed_claude({missing, shared, open, plain, good}, "claude"), good);
  EXPECT_EQ(find_installed_claude({missing, shared, open, plain}, "claude"), std::nullopt);
  // A relative path yields no match here.
  EXPECT_EQ(find_installed_claude({fs::path("good/claude")}, "claude"), std::nullopt);
  // The program already in use is no alternative.
  EXPECT_EQ(find_installed_claude({good}, good.string()), std::nullopt);
}

// The claude folder's local copy comes first, then the one in the home's .local/bin.
TEST_F(InstalledClaude, LooksWhereClaudeCodeInstallsForOneUser) {
  EXPECT_EQ(installed_claude_candidates(),
            (std::vector<fs::path>{scratch.claude_dir() / "local" / "claude",
                                   scratch.home() / ".local/bin/claude"}));
}

}  // namespace
}  // namespace tamsel::wrapper
