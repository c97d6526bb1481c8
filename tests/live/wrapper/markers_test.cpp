/*
 * Checks parse_markers, which takes [WORD]…[/WORD] pairs out of a model answer in the order they
 * appear and trims their text. The cases set the edges: only upper-case tags count, an opening tag
 * with no close is plain text, and the text runs to the first matching close. Other tags inside a
 * marker stay as text, and blank content gives no marker.
 */
#include "live/wrapper/markers.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

TEST(Markers, InOrderOfAppearanceWithTheirTextTrimmed) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Marker> markers;
  };
  const Case cases[] = {
      {"none", "Nothing to say.", {}},
      {"reply then notify", "ok\n[REPLY]\n  hello there \n[/REPLY]\n[NOTIFY]heads up[/NOTIFY]",
       {{"REPLY", "hello there"}, {"NOTIFY", "heads up"}}},
      {"notify first, two replies", "[NOTIFY]n[/NOTIFY] [REPLY]a[/REPLY][REPLY]b[/REPLY]",
       {{"NOTIFY", "n"}, {"REPLY", "a"}, {"REPLY", "b"}}},
      {"another word", "[COMMUNE]brief[/COMMUNE]", {{"COMMUNE", "brief"}}},
      {"lower case is text", "[reply]x[/reply]", {}},
      {"unclosed opening is text", "[REPLY]never closed [NOTIFY]n[/NOTIFY]", {{"NOTIFY", "n"}}},
      {"blank content sends nothing", "[REPLY] \n [/REPLY][NOTIFY]n[/NOTIFY]", {{"NOTIFY", "n"}}},
      {"text up to the first close", "[REPLY]a [/REPLY] b [/REPLY]", {{"REPLY", "a"}}},
      {"another tag inside stays text", "[REPLY]see [NOTIFY]x[/REPLY]", {{"REPLY", "see [NOTIFY]x"}}},
      {"multi-line text", "[NOTIFY]line one\nline two[/NOTIFY]", {{"NOTIFY", "line one\nline two"}}},
      {"brackets in prose", "a [link] and [/x] and []", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_markers(c.answer), c.markers) << c.name;
}

}  // namespace
}  // namespace tamsel::wrapper
