/*
 * Checks the UTF-8 helpers against fixed byte strings: which inputs count as well-formed, how
 * lossy repair replaces ill-formed runs, where a cut index is floored back to a character start,
 * and which characters trimming removes from either end.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsel::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStrictForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},             // cut short
      {"a\x80", false},                // stray continuation
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    // Prints the case text, so a failing expectation names the input that all cases share this one
    // check for.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid(c.text), c.valid);
  }
}

TEST(Utf8, LossyRepairReplacesEachMaximalIllFormedRunOnce) {
  EXPECT_EQ(to_valid_lossy("a\xF0\x9F\x98"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The expected result has two replacements, not one, so this truncated sequence is treated as
  // two separate ill-formed runs.
  EXPECT_EQ(to_valid_lossy("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_lossy("\xC3("), "\xEF\xBF\xBD(");
  EXPECT_EQ(to_valid_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  // An index inside a character floors to that character's first byte: cut 2 lands in the bytes 1
  // to 2 and gives 1, cuts 7 to 9 land in the four bytes from 6 and give 6, and cut 11, past the
  // end, gives the length 10.
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t cut = 0; cut < std::size(expected); ++cut) {
    EXPECT_EQ(floor_boundary(text, cut), expected[cut]) << "cut at " << cut;
  }
  EXPECT_EQ(floor_boundary("\x80\x80\x80", 2), 2u);  // ill-formed bytes stand alone
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xE3\x80\x80\xC2\xA0 \t\n body \xE2\x80\xA8\xC2\x85\r"), "body");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x\xE2\x80\x8B"),
            "\xE2\x80\x8B"
            "x\xE2\x80\x8B");  // U+200B is not
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_end(" \tbody\n\xE3\x80\x80\n"), " \tbody");
  EXPECT_EQ(trim_end("\n \n"), "");
}

}  // namespace
}  // namespace tamsel::utf8
