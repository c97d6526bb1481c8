/*
 * Tests the changelog reader. is_plain_semver checks the X.Y.Z form only, while parse_semver_tuple
 * also limits each part to 32 bits. parse_h2 accepts exactly one release-heading layout.
 * parse_changelog turns text into entries holding a version, date, body and 1-based heading line.
 * sections_between selects entries above a low version and up to a high one.
 */
#include "tamsel/version_changelog.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(VersionChangelog, PlainVersionsAndTheirTriples) {
  // The form check alone accepts leading zeros and parts beyond 32 bits; parse_semver_tuple below
  // rejects 4294967296.
  for (std::string_view text : {"1.10.10", "0.0.0", "999.999.999", "01.2.3", "4294967296.0.0"}) {
    EXPECT_TRUE(is_plain_semver(text)) << text;
  }
  // The rejected cases cover missing or extra parts, suffixes, surrounding spaces, empty parts, a
  // sign and a non-ASCII middle part.
  for (std::string_view text : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi",
                                " 1.10.10", "1.10.10 ", "1..10", ".1.2", "1.2.", "+1.2.3",
                                "1.\xd9\xa3.3"}) {
    EXPECT_FALSE(is_plain_semver(text)) << text;
  }
  EXPECT_EQ(parse_semver_tuple("1.10.10"), (Version{1, 10, 10}));
  EXPECT_EQ(parse_semver_tuple("0.0.0"), (Version{0, 0, 0}));
  EXPECT_EQ(parse_semver_tuple("4294967295.0.1"), (Version{4294967295u, 0, 1}));
  for (std::string_view text : {"1.10", "1.10.10-rc1", "", "4294967296.0.0", "1.-2.3"}) {
    EXPECT_EQ(parse_semver_tuple(text), std::nullopt) << text;
  }
}

TEST(VersionChangelog, ReleaseHeadings) {
  using Heading = std::pair<Version, std::string>;
  EXPECT_EQ(parse_h2("## [1.10.10] - 2026-05-16"), (Heading{{1, 10, 10}, "2026-05-16"}));
  EXPECT_EQ(parse_h2("## [0.9.3] - 2025-12-01"), (Heading{{0, 9, 3}, "2025-12-01"}));
  // A single leading three-byte prefix is skipped, and so are trailing spaces and a carriage
  // return. The date is not checked as a calendar date.
  EXPECT_EQ(parse_h2("\xEF\xBB\xBF## [1.10.10] - 2026-05-16"), (Heading{{1, 10, 10}, "2026-05-16"}));
  EXPECT_EQ(parse_h2("## [1.10.10] - 2026-05-16  \r"), (Heading{{1, 10, 10}, "2026-05-16"}));
  EXPECT_EQ(parse_h2("## [1.0.0] - 2026-99-99"), (Heading{{1, 0, 0}, "2026-99-99"}));
  // These must all fail: another heading level, an absent, slashed or suffixed date, or a
  // non-three-part version. So must extra or missing spaces, a different dash, a leading space and
  // a doubled prefix.
  for (std::string_view line :
       {"# [1.10.10] - 2026-05-16", "### [1.10.10] - 2026-05-16", "## [1.10.10]",
        "## [1.10.10] - 2026/05/16", "## [1.10.10-rc1] - 2026-05-16",
        "## [1.10.10] - 2026-05-16 (yanked)", "## [Unreleased]", "## [ 1.10.10 ] - 2026-05-16",
        "## [1] - 2026-05-16", "## [1.10] - 2026-05-16", "## ", "[1.10.10]: https://x/y",
        "##[1.10.10] - 2026-05-16", "##  [1.10.10] - 2026-05-16", "## [1.10.10]  - 2026-05-16",
        "## [1.10.10] \u2013 2026-05-16", " ## [1.10.10] - 2026-05-16",
        "\xEF\xBB\xBF\xEF\xBB\xBF## [1.10.10] - 2026-05-16"}) {
    EXPECT_EQ(parse_h2(line), std::nullopt) << line;
  }
}

TEST(VersionChangelog, EntriesKeepTheirNotesAsWritten) {
  const std::string text =
      "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n\n- Older\n";
  const std::vector<ChangelogEntry> expected{
      {{1, 0, 0}, "2026-01-01", "\n- Bullet one\n- Bullet two\n", 1},
      {{0, 9, 0}, "2025-12-01", "\n- Older", 6},
  };
  EXPECT_EQ(parse_changelog(text), expected);

  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Line endings and the leading prefix do not change the entries.
  EXPECT_EQ(parse_changelog(crlf), expected);
  EXPECT_EQ(parse_changelog("\xEF\xBB\xBF" + text), expected);

  // Neither the Unreleased nor the level-3 heading starts an entry. So the level-3 line stays in
  // the 1.10.10 body, the reference line stays in the last body, and text before the first release
  // is dropped.
  const auto titled = parse_changelog(
      "# Changelog\n\n## [Unreleased]\n- soon\n\n## [1.10.10] - 2026-05-16\n\n- Entry 10\n"
      "### [1.10.9] - 2026-05-15\n\n## [1.10.9] - 2026-05-15\n\n- Entry 9\n\n"
      "## [1.10.5] - 2026-05-11\n\n- Entry 5\n\n[1.10.10]: https://example.com\n");
  ASSERT_EQ(titled.size(), 3u);
  EXPECT_EQ(titled[0].body, "\n- Entry 10\n### [1.10.9] - 2026-05-15\n");
  EXPECT_EQ(titled[1].version, (Version{1, 10, 9}));
  EXPECT_EQ(titled[2].body, "\n- Entry 5\n\n[1.10.10]: https://example.com");
  EXPECT_EQ(titled[2].line, 15u);

  EXPECT_TRUE(parse_changelog("").empty());
  EXPECT_TRUE(parse_changelog("# Changelog\n\nnothing released\n").empty());
  // A heading on the final line without a newline gives an empty body.
  EXPECT_EQ(parse_changelog("intro\n## [2.0.0] - 2026-02-02").front().body, "");
}

TEST(VersionChangelog, SectionsBetweenTwoVersions) {
  const auto entries = parse_changelog(
      "## [1.10.8] - 2026-05-14\na\n## [1.10.7] - 2026-05-13\nb\n## [1.10.6] - 2026-05-12\nc\n"
      "## [1.10.5] - 2026-05-11\nd\n");
  auto versions = [&](const Version& low, const Version& high) {
    std::vector<std::string> bodies;
    for (const ChangelogEntry& e : sections_between(entries, low, high)) bodies.push_back(e.body);
    return bodies;
  };
  // The low bound is exclusive and the high one inclusive, so 1.10.5 to 1.10.7 selects 1.10.7 and
  // 1.10.6 in file order. Equal or reversed bounds select nothing.
  EXPECT_EQ(versions({1, 10, 5}, {1, 10, 7}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(versions({1, 9, 0}, {2, 0, 0}), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(versions({1, 10, 7}, {1, 10, 7}).empty());
  EXPECT_TRUE(versions({1, 10, 8}, {1, 10, 5}).empty());
}

}  // namespace
}  // namespace tamsel
