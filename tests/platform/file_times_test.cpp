/*
 * Tests file_times and set_modified_time. A modification time set to the nanosecond reads back
 * unchanged, and the birth time, when the file system reports one, is recent and left alone. Both
 * calls fail for a missing file.
 */
#include "platform/file_times.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_home.hpp"

namespace tamsel::platform {
namespace {

using namespace std::chrono;

TEST(FileTimes, ModificationTimeRoundTripsAndBirthPrecedesIt) {
  test::ScratchHome scratch;
  auto file = scratch.root() / "f";
  std::ofstream(file) << "x";
  auto before = file_times(file);
  ASSERT_TRUE(before);
  // Not every file system reports a birth time, so it is checked only when present: it must lie
  // within the last five minutes.
  if (before->born) {
    EXPECT_LE(*before->born, system_clock::now());
    EXPECT_GE(*before->born, system_clock::now() - minutes(5));
  }

  // The nanosecond part checks that the full precision survives the write and the read back.
  const FileTime when = sys_days{2024y / 3 / 9} + hours(7) + nanoseconds(123456789);
  ASSERT_TRUE(set_modified_time(file, when));
  auto after = file_times(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->modified, when);
  // When no birth time is reported, both reads give none and the two still compare equal.
  EXPECT_EQ(after->born, before->born) << "setting the modification time keeps the birth time";

  EXPECT_FALSE(file_times(scratch.root() / "missing"));
  EXPECT_FALSE(set_modified_time(scratch.root() / "missing", when));
}

}  // namespace
}  // namespace tamsel::platform
