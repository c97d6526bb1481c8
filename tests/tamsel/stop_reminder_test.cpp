/*
 * Tests version_prompt, which compares the running version with the last-seen sentinel under the
 * home directory. With no sentinel it returns the primer, and with an older one it returns the
 * changelog block. Either way the sentinel is advanced to the running version, so the next call
 * returns nothing. A newer sentinel is kept, while an unreadable one is rewritten without a
 * primer. A sentinel that cannot be written suppresses every prompt.
 */
#include "tamsel/stop_reminder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "support/scratch_home.hpp"
#include "tamsel/version_remind.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class StopReminder : public test::HomeTest {
 protected:
  void SetUp() override {
    // Clearing the override makes current_version report the built-in 1.11.21, whatever the
    // environment the test runs in.
    scratch.set_env("VMR_OVERRIDE_PKG_VERSION", std::nullopt);
    fs::create_directories(plugin());
  }
  fs::path plugin() const { return scratch.root() / "plugin"; }
  fs::path sentinel() const { return scratch.vmr_home() / "last-seen-version.json"; }
  void changelog(std::string_view text) const {
    std::ofstream(plugin() / "CHANGELOG.md", std::ios::binary) << text;
  }
};

TEST_F(StopReminder, AFreshMachineGetsThePrimerOnce) {
  std::optional<std::string> first = version_prompt();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("<vmr-primer>"));
  // The sentinel is written compactly with the running version as soon as the primer is handed
  // out.
  EXPECT_EQ(*read_text_file(sentinel()), R"({"version":"1.11.21"})");
  EXPECT_EQ(version_prompt(), std::nullopt);
}

TEST_F(StopReminder, AnUpdateGetsItsChangelogOnce) {
  scratch.set_env("CLAUDE_PLUGIN_ROOT", plugin().string());
  changelog(
      "# Changelog\n\n## [1.11.21] - 2026-06-02\n- c\n## [1.11.20] - 2026-06-01\n- b\n"
      "## [1.10.9] - 2026-05-15\n- a\n");
  // From 1.10.9 to 1.11.21 the changelog holds two newer headings, 1.11.20 and 1.11.21, which
  // gives a step count of 2. The two date tags come from the headings of the old and new versions.
  ASSERT_TRUE(write_sentinel("1.10.9"));
  std::optional<std::string> block = version_prompt();
  ASSERT_TRUE(block);
  EXPECT_THAT(*block, HasSubstr("<old>1.10.9</old>\n  <new>1.11.21</new>\n"
                                "  <old_date>2026-05-15</old_date>\n"
                                "  <new_date>2026-06-02</new_date>\n"
                                "  <step_count>2</step_count>\n"
                                "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md"));
  EXPECT_EQ(read_sentinel(), "1.11.21");
  EXPECT_EQ(version_prompt(), std::nullopt);

  // A changelog that lists neither version still counts the update.
  changelog("# Changelog\n");
  ASSERT_TRUE(write_sentinel("1.11.0"));
  // With no matching headings both dates come out empty, yet the step count is 1 rather than 0.
  EXPECT_THAT(*version_prompt(), HasSubstr("<old_date></old_date>\n  <new_date></new_date>\n"
                                           "  <step_count>1</step_count>"));
}

TEST_F(StopReminder, WithoutAReadableChangelogTheBlockSaysSo) {
  ASSERT_TRUE(write_sentinel("1.11.20"));
  // Without a plugin root the block still appears, marking the path unresolved, and the sentinel
  // still advances.
  std::optional<std::string> block = version_prompt();  // CLAUDE_PLUGIN_ROOT unset
  ASSERT_TRUE(block);
  EXPECT_THAT(*block, HasSubstr("<changelog_path>NOT_RESOLVED</changelog_path>"));
  EXPECT_EQ(read_sentinel(), "1.11.21");
}

TEST_F(StopReminder, NothingForTheSameAnOlderOrAnUnusableRunningVersion) {
  ASSERT_TRUE(write_sentinel("1.11.21"));
  EXPECT_EQ(version_prompt(), std::nullopt);
  // A sentinel newer than the running version yields nothing and is not lowered.
  ASSERT_TRUE(write_sentinel("2.0.0"));
  EXPECT_EQ(version_prompt(), std::nullopt);
  EXPECT_EQ(read_sentinel(), "2.0.0") << "a downgrade leaves the newest seen";
#ifndef NDEBUG
  // In debug builds an override that is not X.Y.Z makes the running version unusable, so nothing
  // is prompted and the sentinel stays.
  scratch.set_env("VMR_OVERRIDE_PKG_VERSION", "dev-build");
  EXPECT_EQ(version_prompt(), std::nullopt);
  EXPECT_EQ(read_sentinel(), "2.0.0");
#endif
}

TEST_F(StopReminder, ABrokenSentinelStartsAgainWithoutAPrimer) {
  fs::create_directories(scratch.vmr_home());
  // A sentinel whose version is not plain X.Y.Z is replaced with the running version, but no
  // primer is shown.
  std::ofstream(sentinel()) << R"j({"version":"$(echo pwned)"})j";
  EXPECT_EQ(version_prompt(), std::nullopt);
  EXPECT_EQ(read_sentinel(), "1.11.21");

  // A sentinel that cannot be replaced hands out nothing, at this stop or any later one.
  fs::remove(sentinel());
  // A directory at the sentinel path makes every write fail. Each stop then returns nothing rather
  // than repeating a prompt, and logs the failure.
  fs::create_directories(sentinel() / "in-the-way");
  testing::internal::CaptureStderr();
  EXPECT_EQ(version_prompt(), std::nullopt);
  EXPECT_EQ(version_prompt(), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[tamsel] version sentinel not written: "));
}

TEST(StopReply, BlocksTheStopWithTheReason) {
  // Quotes and the newline in the reason come out JSON-escaped inside a compact object.
  const std::string reply = stop_block_reply("line \"one\"\nline two");
  EXPECT_EQ(reply, R"({"decision":"block","reason":"line \"one\"\nline two"})");
}

}  // namespace
}  // namespace tamsel
