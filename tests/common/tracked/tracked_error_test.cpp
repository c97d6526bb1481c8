#include "common/tracked/tracked_error.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(TrackedError, DisplayAndDebugTexts) {
  struct Case {
    TrackedError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {TrackedError::git_unavailable(), "git unavailable \u2014 tracked-dir not versioned",
       "GitUnavailable"},
      {TrackedError::git_failed("fatal: x\n"), "git failed: fatal: x\n",
       "GitFailed(\"fatal: x\\n\")"},
      {TrackedError::io_error(std::make_error_code(std::errc::permission_denied)),
       "io error: Permission denied", "Io(\"Permission denied\")"},
      {TrackedError::invalid_id("../etc"), "invalid id: ../etc (must match [A-Za-z0-9_-]+)",
       "InvalidId(\"../etc\")"},
      {TrackedError::worktree_failed("boom"), "worktree add failed: boom",
       "WorktreeFailed(\"boom\")"},
      {TrackedError::invalid_trigger("gibberish"),
       "invalid trigger: gibberish (must be one of boot|pulse|commune|signoff)",
       "InvalidTrigger(\"gibberish\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TrackedError, ValidateIdChars) {
  for (const char* ok : {"a1", "X-Y-Z-9", "agent_007", "-", "_"}) {
    EXPECT_TRUE(validate_id_chars(ok)) << ok;
  }
  EXPECT_TRUE(validate_id_chars(std::string(200, 'a'))) << "no length limit";
  for (const char* bad : {"", "a/b", "a\\b", "a.b", "..", "../etc", "a b", "a;b", "a|b", "a$b",
                          "a`b", "caf\xc3\xa9", "a\nb"}) {
    EXPECT_FALSE(validate_id_chars(bad)) << bad;
  }
  EXPECT_FALSE(validate_id_chars(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tamsel
