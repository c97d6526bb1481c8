/*
 * Checks the session log's one-line JSON rows: compose_session_line builds an exact row ending in
 * a newline, parse_session_lines reads back only the rows that decode fully and in order, and
 * validate_trigger accepts exactly four trigger names.
 */
#include "common/session_log.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

constexpr const char* kUuid = "e0616fa0-1234-5678-9abc-def012345678";

TEST(SessionLog, ComposesTheExactRow) {
  EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", kUuid, "pulse"),
            std::string(R"({"ts":"2026-05-20T08:00:00Z","session_uuid":")") + kUuid +
                R"(","trigger":"pulse"})" + "\n");
}

TEST(SessionLog, AValueWithLineFeedsStaysOnOneRowAndRoundTrips) {
  // Line feeds, quotes, a backslash and a multi-byte UTF-8 character must be escaped or kept so
  // that the row stays on one line and parses back unchanged.
  const std::string uuid = "a\nb\n\"c\"\\d caf\xc3\xa9";
  const std::string line = compose_session_line("2026-05-20T08:00:00Z", uuid, "boot");
  // The only newline is the terminator, so the embedded line feeds were escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"(a\nb\n\"c\"\\d caf)" "\xc3\xa9"), std::string::npos) << line;
  const auto rows = parse_session_lines(line);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SessionEntry{"2026-05-20T08:00:00Z", uuid, "boot"}));
}

TEST(SessionLog, ParseKeepsDecodableRowsInOrder) {
  // Only three of these lines decode: the first composed row, the CRLF row (its carriage return
  // and extra key are tolerated) and the last; the garbage, blank, missing-trigger, numeric-uuid,
  // trailing-text and array lines are all dropped.
  const std::string text =
      compose_session_line("2026-05-20T08:00:00Z", "one", "boot") + "not json\n" +
      "\n" + R"({"ts":"t","session_uuid":"crlf","trigger":"pulse","extra":1})" + "\r\n" +
      R"({"ts":"t","session_uuid":"missing"})" + "\n" +
      R"({"ts":"t","session_uuid":7,"trigger":"boot"})" + "\n" +
      R"({"ts":"t","session_uuid":"trailing","trigger":"boot"} x)" + "\n" + "[1,2]\n" +
      compose_session_line("2026-05-20T09:00:00Z", "two", "signoff");
  const auto rows = parse_session_lines(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_uuid, "one");
  EXPECT_EQ(rows[1], (SessionEntry{"t", "crlf", "pulse"}));
  EXPECT_EQ(rows[2], (SessionEntry{"2026-05-20T09:00:00Z", "two", "signoff"}));
  EXPECT_TRUE(parse_session_lines("").empty());
}

TEST(SessionLog, TriggerSetIsExact) {
  for (const char* ok : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(validate_trigger(ok));
  // Matching is exact on case and whitespace; the empty string and unknown words are refused.
  for (const char* bad : {"", "Boot", "boot ", "gibberish", "migrate"}) {
    EXPECT_FALSE(validate_trigger(bad)) << bad;
  }
}

}  // namespace
}  // namespace tamsel
