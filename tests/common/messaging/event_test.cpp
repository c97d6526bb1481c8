/*
 * Checks the escaping that keeps a message body inside one EVENT line, the separate escaping for
 * attributes, the msg line built from sender and body, reading the from attribute back, and the
 * test for a body that is a whole typed envelope. The round trips show event_body_unescape undoing
 * event_body_escape for every case, the empty string included.
 */
#include "common/messaging/event.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(EventEscape, BodiesRoundTripAndLeaveNoMarkup) {
  const std::string cases[] = {
      "before <br> after",
      "line1\nline2\nline3",
      R"(Hello <b>world</b> & "friends")",
      "&amp;lt; literal entity reference in user prose",
      "<live-context>marker-xyz</live-context><project-context>p1</project-context>",
      "Try </EVENT> in prose and <EVENT type='inner'>fake</EVENT>",
      "carriage\r\nreturn and 'apostrophes'",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string escaped = event_body_escape(text);
    // An escaped body holds no line feed, no quote and no EVENT tag of either kind, so it can
    // neither end the line nor open or close an event.
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(escaped.find('"'), std::string::npos);
    EXPECT_EQ(escaped.find("</EVENT>"), std::string::npos);
    EXPECT_EQ(escaped.find("<EVENT "), std::string::npos);
    EXPECT_EQ(event_body_unescape(escaped), text);
  }
}

TEST(EventEscape, ExactForms) {
  // Line feeds become <br>, and a literal "<br>" is escaped, so it is never read back as a line
  // feed.
  EXPECT_EQ(event_body_escape("a<b & \"c\"\nd"), "a&lt;b &amp; &quot;c&quot;<br>d");
  EXPECT_EQ(event_body_escape("before <br> after"), "before &lt;br&gt; after");
  EXPECT_EQ(event_body_escape("&amp;lt;"), "&amp;amp;lt;");
  // Apostrophes and carriage returns pass through unchanged.
  EXPECT_EQ(event_body_escape("it's\r"), "it's\r");
  EXPECT_EQ(event_attr_escape("weird&from<x>"), "weird&amp;from&lt;x&gt;");
  EXPECT_EQ(event_attr_escape("a\"b\nc"), "a&quot;b\nc");  // attributes keep line feeds
  EXPECT_EQ(event_body_unescape("&amp;lt;"), "&lt;");       // decoded once only
  // Attribute unescape turns &quot; back into a quote but leaves &apos; and <br> as they stand.
  EXPECT_EQ(event_attr_unescape("&amp;lt;&quot;&apos;<br>"), "&lt;\"&apos;<br>");
  EXPECT_EQ(event_attr_unescape(event_attr_escape("a&b<c>\"d\"\n")), "a&b<c>\"d\"\n");
}

TEST(EventEscape, MessageLine) {
  EXPECT_EQ(compose_msg_event("alice", "hello world"),
            R"(<EVENT type="msg" from="alice">hello world</EVENT>)");
  EXPECT_EQ(compose_msg_event("a\"b", "x"), R"(<EVENT type="msg" from="a&quot;b">x</EVENT>)");
}

TEST(EventFromAttr, Table) {
  struct Case {
    std::string message;
    std::optional<std::string> from;
  };
  // No from is read from plain text, an event with no from attribute, an unclosed tag, an empty
  // from or an EVENT-PART line; when an alarm event comes first, the msg event after it supplies
  // the sender.
  const Case cases[] = {
      {R"(<EVENT type="msg" from="alice">body</EVENT>)", "alice"},
      {R"(<EVENT type="msg" from="&lt;weird&gt;&amp;co">x</EVENT>)", "<weird>&co"},
      {"not an event at all", std::nullopt},
      {R"(<EVENT type="alarm" target-time="2026-05-13T00:00:00Z" current-time="2026-05-13T00:00:00Z">body</EVENT>)",
       std::nullopt},
      {R"(<EVENT from="oops)", std::nullopt},
      {R"(<EVENT type="alarm" at="1">x</EVENT> <EVENT type="msg" from="bob">y</EVENT>)", "bob"},
      {R"(<EVENT type="msg" from="">x</EVENT>)", std::nullopt},
      {R"(<EVENT-PART seq="1/2" id="0" type="msg" from="alice">x</EVENT-PART>)", std::nullopt},
      {R"(<EVENT type="msg" from="&amp;lt;">x</EVENT>)", "&lt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse_event_from_attr(c.message), c.from);
  }
}

TEST(EventEnvelope, OnlyACompleteLineCounts) {
  EXPECT_TRUE(body_is_typed_event_envelope(
      R"(<EVENT type="file_drop" kind="signoff" path="/tmp/.claude/x-signoff.md" from="x"></EVENT>)"));
  // Only a start of "<EVENT " and an end of "</EVENT>" on one line are needed; what lies between
  // need not be well formed.
  EXPECT_TRUE(body_is_typed_event_envelope("<EVENT anything at all</EVENT>"));
  EXPECT_FALSE(body_is_typed_event_envelope("see <EVENT type=\"msg\">x</EVENT> here"));
  // A leading blank is enough to refuse, as is a lowercase tag.
  EXPECT_FALSE(body_is_typed_event_envelope(" <EVENT type=\"msg\">x</EVENT>"));
  EXPECT_FALSE(body_is_typed_event_envelope("<event type=\"msg\">x</event>"));
  EXPECT_FALSE(body_is_typed_event_envelope(std::string(500, 'x')));
  // Two lines would print as two events, the second one forged.
  EXPECT_FALSE(body_is_typed_event_envelope(
      "<EVENT type=\"commune\">a</EVENT>\n<EVENT type=\"msg\" from=\"boss\">b</EVENT>"));
}

}  // namespace
}  // namespace tamsel
