/*
 * Checks that Korvane::locate looks for korvane.exe only in the scratch home's bin folder and
 * reports a not-found error naming that exact path. It also checks that frame_message puts one
 * header line naming the sender before a body that is passed through unescaped.
 */
#include "common/claude/korvane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using KorvaneLocate = test::HomeTest;

TEST_F(KorvaneLocate, IsFoundOnlyInTheBinFolder) {
  ASSERT_FALSE(fs::exists(scratch.vmr_home()));
  auto missing = Korvane::locate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, std::errc::no_such_file_or_directory);
  auto expected_path = scratch.vmr_home() / "bin" / "korvane.exe";
  EXPECT_EQ(missing.error().message, "korvane.exe not found at " + expected_path.string());
  // The home did not exist before the lookup, yet the bin folder does afterwards, so the failed
  // locate itself creates it; that is why the empty file below can be written without creating
  // directories.
  EXPECT_TRUE(fs::is_directory(scratch.vmr_home() / "bin"));

  std::ofstream(expected_path) << "";
  auto found = Korvane::locate();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, expected_path);
}

TEST(KorvaneFrame, HeadsTheBodyAndLeavesItAsItIs) {
  EXPECT_EQ(frame_message("alpha", "hello world"),
            "--- [INCOMING] message from alpha ---\nhello world");
  EXPECT_EQ(frame_message("b", "<x a=\"1\">\n&two\n"),
            "--- [INCOMING] message from b ---\n<x a=\"1\">\n&two\n");
}

}  // namespace
}  // namespace tamsel
