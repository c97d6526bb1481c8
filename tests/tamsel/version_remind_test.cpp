/*
 * Tests the pieces behind the version reminder. build_block_reason fills the changelog prompt with
 * versions, dates, a step count and either a resolved or a degraded changelog path. The sentinel
 * is read only when it holds a plain X.Y.Z, and it is written compactly with no leftover temp
 * file. run_version_remind sets the sentinel back on request. current_version has an override that
 * only debug builds honour.
 */
#include "tamsel/version_remind.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/text_file.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Each search starts where the previous part was found, so true means every part appears at or
// after its predecessor. For "<a><b>" with parts "<a>" and "<b>", the hits are at 0 and 3. An
// empty list gives true.
bool in_order(const std::string& text, std::initializer_list<std::string_view> parts) {
  std::size_t at = 0;
  for (std::string_view part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

TEST(VersionBlock, ResolvedBlockForOneStep) {
  const std::string block =
      build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true);
  EXPECT_TRUE(block.starts_with(
      "<vmr-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n"
      "  <old_date>2026-05-15</old_date>\n  <new_date>2026-05-16</new_date>\n"
      "  <step_count>1</step_count>\n"
      "  <changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n  <instructions>\n"
      "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this "
      "VMR plugin update.\n\nBefore invoking"))
      << block;
  EXPECT_TRUE(block.ends_with(
      "before this prompt.\n  </instructions>\n</vmr-version-changelog>"));
  EXPECT_THAT(block, HasSubstr("e.g. \"VMR plugin updated v1.10.9 \u2192 v1.10.10. Print "
                               "changelog?\" (released 2026-05-15 \u2192 released 2026-05-16)."));
  EXPECT_THAT(block, HasSubstr("print every H2 section where 1.10.9 < version <= 1.10.10,"));
  for (std::string_view part :
       {"read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md", "Do NOT draw from", "### BTS",
        "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"",
        "full detail.\"\n\n  3. \"Skip\" \u2014 On selection"}) {
    EXPECT_THAT(block, HasSubstr(part));
  }
  // No template placeholder may survive the fill.
  for (std::string_view hole : {"{old}", "{new}", "{old_date}", "{new_date}", "{step_count}"}) {
    EXPECT_THAT(block, Not(HasSubstr(hole)));
  }
  // The newline count pins the layout. The opening tag and six field lines up to the instructions
  // tag give 8, the instructions text gives 16 and the two closing tags give 2.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 8 + 16 + 2);
}

TEST(VersionBlock, CountsDatesAndTheDegradedText) {
  const std::string five = build_block_reason("1.10.5", "1.10.10", "2026-05-11", "2026-05-16", 5, true);
  EXPECT_THAT(five, HasSubstr("<step_count>5</step_count>"));
  // The count in parentheses appears for 5 steps, and for 0 below, but not for the single step
  // above.
  EXPECT_THAT(five, HasSubstr("v1.10.10 (5 versions). Print changelog?\" (released"));
  // With the old date missing and the new one empty, the released-dates suffix is left out.
  const std::string zero = build_block_reason("1.0.0", "1.0.1", std::nullopt, "", 0, true);
  EXPECT_THAT(zero, HasSubstr("<step_count>0</step_count>"));
  EXPECT_THAT(zero, HasSubstr("(0 versions). Print changelog?\".\n"));  // no dates suffix

  // Passing false gives empty date tags and an unresolved path. It replaces the read instruction,
  // and drops the version count even though 3 steps are given.
  const std::string degraded = build_block_reason("1.0.0", "1.0.1", std::nullopt, std::nullopt, 3, false);
  for (std::string_view part :
       {"<old_date></old_date>", "<new_date></new_date>", "<changelog_path>NOT_RESOLVED</changelog_path>",
        "not available", "Do NOT attempt to read", "\"Yes, full changelog\"",
        "\"Yes, highlights only\"", "\"Skip\"",
        "such as: \"VMR plugin updated v1.0.0 \u2192 v1.0.1. Detailed changelog not available right "
        "now.\"\n\nThen invoke"}) {
    EXPECT_THAT(degraded, HasSubstr(part));
  }
  EXPECT_THAT(degraded, Not(HasSubstr("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md")));
  EXPECT_THAT(degraded, Not(HasSubstr("versions)")));
  for (const std::string& block : {five, zero, degraded}) {
    // All three variants keep the same tag order.
    EXPECT_TRUE(in_order(block, {"<old>", "<new>", "<old_date>", "<new_date>", "<step_count>",
                                 "<changelog_path>", "<instructions>"}));
  }
}

class Sentinel : public test::HomeTest {
 protected:
  fs::path path() const { return scratch.vmr_home() / "last-seen-version.json"; }
  void put(std::string_view text) {
    fs::create_directories(scratch.vmr_home());
    std::ofstream(path(), std::ios::binary) << text;
  }
};

TEST_F(Sentinel, ReadsOnlyAPlainVersion) {
  EXPECT_EQ(read_sentinel(), std::nullopt);
  // Malformed JSON, a wrong shape or type, and versions that are not exactly X.Y.Z all read as
  // nullopt. An absent file reads as nullopt as well.
  for (std::string_view text :
       {"not json", R"({"other":"x"})", R"(["1.2.3"])", R"({"version":1})", R"({"version":"1.10"})",
        R"({"version":"abc"})", R"({"version":"1.10.10-rc1"})", R"j({"version":"$(echo pwned)"})j",
        R"({"version":""})", R"({"version":"1.10.10.10"})"}) {
    put(text);
    EXPECT_EQ(read_sentinel(), std::nullopt) << text;
  }
  put(R"({"version":"1.10.10"})");
  EXPECT_EQ(read_sentinel(), "1.10.10");
  // Surrounding whitespace and extra keys are tolerated, and a part beyond 32 bits passes because
  // only the form is checked.
  put(" { \"other\": [1], \"version\": \"99999999999.0.0\" }\n");
  EXPECT_EQ(read_sentinel(), "99999999999.0.0");
}

TEST_F(Sentinel, WrittenCompactlyAndWhole) {
  ASSERT_TRUE(write_sentinel("1.10.10"));
  EXPECT_EQ(*read_text_file(path()), R"({"version":"1.10.10"})");
  EXPECT_EQ(read_sentinel(), "1.10.10");
  ASSERT_TRUE(write_sentinel("1.2.3"));
  EXPECT_EQ(read_sentinel(), "1.2.3");
  // No file with the temp-name prefix may remain beside the sentinel after a write.
  for (const auto& entry : fs::directory_iterator(scratch.vmr_home())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("last-seen-version.json.tmp"));
  }
}

TEST_F(Sentinel, VersionRemindSetsItBackOrRefuses) {
  testing::internal::CaptureStderr();
  // A malformed argument is refused with exit 1 and no sentinel is created.
  EXPECT_EQ(run_version_remind("not-a-version"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(run_version_remind("1.10.9"), 0);
  EXPECT_EQ(*read_text_file(path()), R"({"version":"1.10.9"})");
  EXPECT_EQ(run_version_remind("4294967296.0.0"), 0) << "only the form is checked";

  fs::remove(path());
  // A directory in the way makes the write fail, which gives exit 1 and an error naming the write.
  fs::create_directories(path() / "in-the-way");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_version_remind("1.2.3"), 1);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("error: write sentinel: "));
}

TEST_F(Sentinel, RunningVersionAndItsDevelopmentOverride) {
  scratch.set_env("VMR_OVERRIDE_PKG_VERSION", std::nullopt);
  EXPECT_EQ(current_version(), "1.11.21");
  // An empty override counts as unset, and a non-empty one is honoured only when NDEBUG is not
  // defined.
  scratch.set_env("VMR_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(current_version(), "1.11.21");
  scratch.set_env("VMR_OVERRIDE_PKG_VERSION", "1.99.99");
#ifdef NDEBUG
  EXPECT_EQ(current_version(), "1.11.21");
#else
  EXPECT_EQ(current_version(), "1.99.99");
#endif
}

}  // namespace
}  // namespace tamsel
