/*
 * Tests suppress_drift_result, suppression_marker_path and is_suppressed against a scratch home. A
 * refused self/project pair fails with an INVALID_ID message before anything is created. An
 * accepted pair leaves an empty marker file under suppressions. is_suppressed only asks whether
 * something exists at that pair's marker path, so a folder there counts while a file in place of
 * the suppressions folder does not.
 */
#include "common/context/drift_suppress.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using DriftSuppress = test::HomeTest;

TEST_F(DriftSuppress, RefusedPairsTouchNothing) {
  struct Case {
    std::string self_id, project, error;
  };
  // 65 bytes, one past the 64-byte id that the next test accepts, so this pins the upper length
  // bound.
  const std::string long_id(65, 'x');
  // The message is "INVALID_ID:" followed by whichever id was rejected, so ("tarvik", "foo/bar")
  // reports foo/bar. Slashes, dots, spaces, over-length ids and non-ASCII bytes are all refused.
  const Case cases[] = {
      {"", "p", "INVALID_ID:"},
      {"tarvik", "", "INVALID_ID:"},
      {"../etc", "myproject", "INVALID_ID:../etc"},
      {"tarvik", "foo/bar", "INVALID_ID:foo/bar"},
      {"tarvik", "a b", "INVALID_ID:a b"},
      {"tarvik", "my.app", "INVALID_ID:my.app"},
      {long_id, "p", "INVALID_ID:" + long_id},
      {"t\xC3\xA9", "p", "INVALID_ID:t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto done = suppress_drift_result(c.self_id, c.project);
    ASSERT_FALSE(done) << c.self_id << " / " << c.project;
    EXPECT_EQ(done.error().message, c.error);
  }
  // Validation has to run before any directory is made, so a refused pair leaves the scratch home
  // without even its root.
  EXPECT_FALSE(fs::exists(scratch.vmr_home())) << "a refused pair creates not even the home root";
}

TEST_F(DriftSuppress, MarkerIsEmptyAndSilencesOnlyItsPair) {
  // 31 + 1 + 30 + 2 = 64 bytes, mixing letters of both cases, a hyphen, an underscore and a digit
  // at the maximum length.
  const std::string longest =
      std::string(31, 'a') + "-" + std::string(30, 'B') + "_9";  // 64 bytes
  ASSERT_TRUE(suppress_drift_result(longest, "myproject"));
  ASSERT_TRUE(suppress_drift_result("tarvik", "myproject"));
  // Suppressing a pair that is already suppressed must succeed again rather than fail on the
  // existing marker.
  ASSERT_TRUE(suppress_drift_result("tarvik", "myproject"));

  // The marker is named self id, two underscores, project, then ".marker".
  const fs::path marker = scratch.vmr_home() / "suppressions" / "tarvik__myproject.marker";
  EXPECT_EQ(suppression_marker_path("tarvik", "myproject"), marker);
  ASSERT_TRUE(fs::is_regular_file(marker));
  // The marker holds no content; its presence alone is the suppression.
  EXPECT_EQ(fs::file_size(marker), 0u);

  EXPECT_TRUE(is_suppressed("tarvik", "myproject"));
  EXPECT_TRUE(is_suppressed(longest, "myproject"));
  // A match needs both halves; the same self with another project, or another self with the same
  // project, stays unsuppressed.
  EXPECT_FALSE(is_suppressed("tarvik", "other"));
  EXPECT_FALSE(is_suppressed("pemrose", "myproject"));
}

// A folder at the marker path satisfies the existence check, but writing the marker file then
// fails with the "failed to write suppression marker: " prefix.
TEST_F(DriftSuppress, AFolderAtTheMarkerPathCountsButCannotBeWritten) {
  fs::create_directories(scratch.vmr_home() / "suppressions" / "a__p.marker");
  EXPECT_TRUE(is_suppressed("a", "p"));
  auto done = suppress_drift_result("a", "p");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("failed to write suppression marker: "))
      << done.error().message;
}

// A plain file named suppressions makes directory creation fail, so the error carries the "failed
// to create suppression dir: " prefix and no pair becomes suppressed.
TEST_F(DriftSuppress, AFileInPlaceOfTheFolderSuppressesNothing) {
  test::write_file(scratch.vmr_home() / "suppressions", "not a folder");
  EXPECT_FALSE(is_suppressed("a", "p"));
  auto done = suppress_drift_result("a", "p");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("failed to create suppression dir: "))
      << done.error().message;
  EXPECT_FALSE(is_suppressed("a", "p"));
}

}  // namespace
}  // namespace tamsel
