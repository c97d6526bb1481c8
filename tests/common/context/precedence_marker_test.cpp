/*
 * Tests how a precedence marker line is read from a text and written into it.
 * parse_precedence_marker looks only at the marker place: the first line, or the line right after
 * a leading "---" block with at most ten lines between its fences. parse_marker_line reads a
 * single line token by token. prepend_precedence_marker_at puts a fresh marker at that place and
 * keeps every other byte. The round trip ties prepend_precedence_marker to the clock and shows
 * that a second call replaces the marker instead of stacking a new one.
 */
#include "common/context/precedence_marker.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace tamsel {
namespace {

// kT is the epoch that kAt spells, so the expected marker text in the writing tests matches byte
// for byte.
constexpr std::int64_t kT = 1779474600;  // 2026-05-22T18:30:00Z
const std::string kAt = "2026-05-22T18:30:00Z";

// Builds a front-matter block with `lines` body lines between two "---" fences. head_of(10) is the
// largest block that still moves the marker place below it; head_of(11) is one line too long.
std::string head_of(int lines) {
  std::string out = "---\n";
  for (int i = 0; i < lines; ++i) out += "k: v\n";
  return out + "---\n";
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // The search restarts one byte past each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PrecedenceMarker, ReadsTheMarkerAtTheMarkerPlaceOnly) {
  // m has no line feed of its own, so each case chooses what follows it.
  const std::string m = "<!-- vmr:source=direct vmr:routed_at=" + kAt + " -->";
  const std::optional<PrecedenceMarker> direct = PrecedenceMarker{"direct", kAt};
  const std::optional<PrecedenceMarker> none;
  struct Case {
    std::string text;
    std::optional<PrecedenceMarker> want;
  };
  // At the marker place only exact LF-ended marker lines count. A CRLF after the marker or in the
  // front matter, a missing routed_at, a marker below the body's first line and a cut-off prefix
  // all give nothing. A line with the tokens in the other order is also refused here, although
  // parse_marker_line accepts it. Empty values read as empty strings.
  const Case cases[] = {
      {m + "\nbody\n", direct},
      {m, direct},
      {"---\nmachine: m\n---\n<!-- vmr:source=llm vmr:routed_at=" + kAt + " -->\nbody\n",
       PrecedenceMarker{"llm", kAt}},
      {head_of(10) + m + "\n", direct},
      {head_of(11) + m + "\n", none},
      {"<!-- vmr:source=direct -->\nbody\n", none},
      {"plain body\nno marker\n", none},
      {"body\n" + m + "\n", none},
      {m + "\r\nbody\n", none},
      {"---\r\nk: v\r\n---\r\n" + m + "\n", none},
      {"<!-- vmr:routed_at=" + kAt + " vmr:source=direct -->\n", none},
      {"<!-- vmr:source= vmr:routed_at= -->\n", PrecedenceMarker{"", ""}},
      {"<!-- vmr:source", none},
  };
  // Streaming the text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_precedence_marker(c.text), c.want) << c.text;
}

TEST(PrecedenceMarker, ReadsALineByItsTokens) {
  const std::optional<PrecedenceMarker> direct = PrecedenceMarker{"direct", kAt};
  struct Case {
    std::string line;
    std::optional<PrecedenceMarker> want;
  };
  // Tokens may come in any order. A repeated vmr:source keeps its later value. A trailing CR, a
  // missing space before "-->" and a comment with no tokens give nothing.
  const Case cases[] = {
      {"<!-- vmr:routed_at=" + kAt + " vmr:source=direct -->", direct},
      {"<!-- extra vmr:source=llm other vmr:source=direct vmr:routed_at=" + kAt + " -->", direct},
      // Any Unicode white space separates tokens: here a no-break space and a tab.
      {"<!-- vmr:source=direct\u00a0vmr:routed_at=" + kAt + "\t -->", direct},
      {"<!-- vmr:source=direct vmr:routed_at=" + kAt + " -->\r", std::nullopt},
      {"<!-- vmr:source=direct vmr:routed_at=" + kAt + "-->", std::nullopt},
      {"<!--  -->", std::nullopt},
      {"<!-- -->", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker_line(c.line), c.want) << c.line;
}

TEST(PrecedenceMarker, PutsAFreshMarkerInPlaceKeepingEveryOtherByte) {
  const std::string m = "<!-- vmr:source=direct vmr:routed_at=" + kAt + " -->\n";
  const std::string old = "<!-- vmr:source=llm vmr:routed_at=2026-01-01T00:00:00Z -->\n";
  const std::string live = "<live-context>body</live-context>\n";
  struct Case {
    std::string in;
    std::string out;
  };
  // An unclosed or over-long front-matter block sends the marker to the very top. An old marker at
  // the marker place is replaced, and so is a line that only begins like one. An empty text gets
  // just the marker and its line feed. A marker lower in the body is left alone, and a new one is
  // added at the top.
  const Case cases[] = {
      {live, m + live},
      {"---\nmachine: m1\nproject: p\n---\n" + live, "---\nmachine: m1\nproject: p\n---\n" + m + live},
      {"---\nincomplete yaml\nmore body\n", m + "---\nincomplete yaml\nmore body\n"},
      {head_of(11) + live, m + head_of(11) + live},
      {head_of(10) + live, head_of(10) + m + live},
      // An empty block does not close at byte 4; a later fence closes a body of 3 lines.
      {"---\n---\nx\n---\nbody", "---\n---\nx\n---\n" + m + "body"},
      {"---\n---\nbody", m + "---\n---\nbody"},
      {old + "<live-context>x</live-context>\n", m + "<live-context>x</live-context>\n"},
      {"---\nmachine: m\n---\n" + old + "x\n", "---\nmachine: m\n---\n" + m + "x\n"},
      // A line at the marker place that merely begins like a marker is replaced too.
      {"<!-- vmr:source=broken\nbody", m + "body"},
      {"", m},
      {"<!-- vmr:source=llm vmr:routed_at=2026-01-01T00:00:00Z -->", m},
      {"body\n" + old, m + "body\n" + old},
  };
  for (const auto& c : cases) {
    // The _at variant takes the stamp as an argument, so every expected output is fixed.
    EXPECT_EQ(prepend_precedence_marker_at(c.in, "direct", kT), c.out) << c.in;
  }
}

TEST(PrecedenceMarker, ARoundTripReadsBackTheSourceAndTheTimeOfTheCall) {
  // prepend_precedence_marker reads the clock itself, so the stamp can only be checked to lie
  // between these two readings.
  const std::int64_t before = now_epoch();
  const std::string once = prepend_precedence_marker("---\nk: v\n---\nbody\n", "some_source");
  const std::int64_t after = now_epoch();
  const auto read = parse_precedence_marker(once);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->source, "some_source");
  const auto at = parse_rfc3339(read->routed_at);
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, after);
  // Twenty characters ending in Z: whole seconds in UTC, with no fraction and no numeric offset.
  EXPECT_EQ(read->routed_at.size(), 20u);
  EXPECT_TRUE(read->routed_at.ends_with("Z"));

  const std::string twice = prepend_precedence_marker(once, "llm");
  // A single prefix occurrence shows that the second call replaced the first marker instead of
  // adding another.
  EXPECT_EQ(occurrences(twice, kMarkerPrefix), 1u);
  EXPECT_EQ(parse_precedence_marker(twice)->source, "llm");
  EXPECT_TRUE(twice.starts_with("---\nk: v\n---\n"));
  EXPECT_TRUE(twice.ends_with("\nbody\n"));
}

}  // namespace
}  // namespace tamsel
