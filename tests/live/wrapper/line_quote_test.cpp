#include "live/wrapper/line_quote.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

TEST(QuoteLine, EveryTextTakesOneLine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain words, it's fine", R"("plain words, it's fine")"},
      {"a \"q\" and \\", R"("a \"q\" and \\")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", R"("e\u{301}")"},                    // combining acute accent
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u{2028}b\u{2029}")"},  // line, paragraph separators
      {"nb\xC2\xA0sp \xE3\x80\x80", R"("nb\u{a0}sp \u{3000}")"},  // space separators
      {"zw\xE2\x80\x8B" "j\xE2\x80\x8D", R"("zw\u{200b}j\u{200d}")"},  // format characters
      {"\xEE\x80\x80", R"("\u{e000}")"},                 // private use
      {"\xCD\xB8\xF4\x8F\xBF\xBF", R"("\u{378}\u{10ffff}")"},  // unassigned
      {"\xC2\x85", R"("\u{85}")"},
  };
  // Besides the exact text, each result is checked for having no raw newline.
  for (const Case& c : cases) {
    const std::string quoted = quote_line(c.text);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tamsel::wrapper
