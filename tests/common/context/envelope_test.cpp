/*
 * Tests parse_two_slice, which splits a payload into an optional live slice and an optional
 * project slice, and extract_tag, which finds one tag's content. Each slice is the trimmed content
 * of the first complete pair of its exact-case tags.
 */
#include "common/context/envelope.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

using std::nullopt;

TEST(Envelope, ParsesBothSlicesInAnyOrder) {
  struct Case {
    const char* name;
    std::string payload;
    TwoSlice expected;
  };
  // The tags may come in either order, and markup inside a slice is kept. Trimming also removes
  // Unicode spaces such as the ideographic space, NBSP and paragraph separator. When neither pair
  // is complete, the whole trimmed payload becomes the live slice. A complete project pair alone,
  // however, leaves live empty even if an unclosed live tag is present. An inner opening tag is
  // content: the first closing tag ends the slice.
  const Case cases[] = {
      {"both, live first",
       "<live-context>\nagent slice body\n</live-context>\n<project-context>\nproject slice "
       "body\n</project-context>\n",
       {"agent slice body", "project slice body"}},
      {"only live", "<live-context>only live</live-context>", {"only live", nullopt}},
      {"only project",
       "intro <project-context>only project</project-context> outro",
       {nullopt, "only project"}},
      {"project first",
       "<project-context>P first</project-context><live-context>L after</live-context>",
       {"L after", "P first"}},
      {"empty pairs",
       "<live-context></live-context><project-context> \n </project-context>",
       {"", ""}},
      {"markup inside",
       "<live-context><i>x</i><details>d</details></live-context>",
       {"<i>x</i><details>d</details>", nullopt}},
      {"blank lines around",
       "\n\n<live-context>\n\n  agent body  \n\n</live-context>\n\n\n<project-context>\t project "
       "body\n</project-context>\n\n",
       {"agent body", "project body"}},
      {"no tags", "   legacy payload\n", {"legacy payload", nullopt}},
      {"unclosed live, whole project",
       "<live-context>never closed <project-context>project body</project-context>",
       {nullopt, "project body"}},
      {"only an unclosed live",
       "  <live-context>some text\n",
       {"<live-context>some text", nullopt}},
      {"inner opening marker",
       "<live-context>a <live-context> b</live-context> c</live-context>",
       {"a <live-context> b", nullopt}},
      {"unicode white space",
       "<live-context>\xE3\x80\x80\xC2\xA0 body \xE2\x80\xA9</live-context>",
       {"body", nullopt}},
      {"case-sensitive tags",
       "<Live-Context>x</Live-Context>",
       {"<Live-Context>x</Live-Context>", nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoSlice got = parse_two_slice(c.payload);
    EXPECT_EQ(got.live, c.expected.live);
    EXPECT_EQ(got.project, c.expected.project);
  }
}

// Both halves must be exact: a stray close before the opener is skipped, "<a >" is not an opener,
// and an opener with no closer yields nullopt. The content is trimmed, so " x " gives "x".
TEST(Envelope, ExtractTagTakesTheFirstCompletePair) {
  EXPECT_EQ(extract_tag("<a>1</a><a>2</a>", "a"), "1");
  EXPECT_EQ(extract_tag("</a><a> x </a>", "a"), "x");
  EXPECT_EQ(extract_tag("<a >x</a>", "a"), nullopt);
  EXPECT_EQ(extract_tag("<a>x", "a"), nullopt);
}

}  // namespace
}  // namespace tamsel
