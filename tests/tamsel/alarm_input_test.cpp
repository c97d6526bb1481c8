/*
 * Tests how an alarm's body is resolved, the check for MSYS-rewritten paths and the time-spec
 * parser. AlarmBody writes files in the scratch home and supplies StdinReader functions, one of
 * which fails the test if it is called, so each body case also shows whether stdin was reached.
 * Time cases fix now at 1'800'000'000 so that relative due times are plain sums.
 */
#include "tamsel/alarm_input.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/time.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class AlarmBody : public test::HomeTest {
 protected:
  fs::path file_with(std::string_view text) {
    fs::path path = scratch.root() / "body.txt";
    // Each call overwrites the same body.txt, so a path from an earlier call then names the new
    // text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static StdinReader input(std::string text) {
    return [text] { return std::expected<std::string, std::error_code>(text); };
  }
  // Fails the test if called, so a case using it proves the body came from the words or the file.
  static StdinReader unread() {
    return []() -> std::expected<std::string, std::error_code> {
      ADD_FAILURE() << "standard input was read";
      return "";
    };
  }
};

TEST_F(AlarmBody, WordsWinThenTheFileThenStandardInput) {
  const fs::path file = file_with("from file\n");
  EXPECT_EQ(resolve_body({"hello", "world"}, file, unread()), "hello world");
  // Words are joined by one space and keep their own padding: " padded " and "x " give " padded  x
  // ".
  EXPECT_EQ(resolve_body({" padded ", "x "}, std::nullopt, unread()), " padded  x ");
  EXPECT_EQ(resolve_body({}, file, unread()), "from file");
  EXPECT_EQ(resolve_body({"  ", ""}, file, unread()), "from file");
  // A file of blanks is not empty: only trailing line ends are dropped, which leaves two spaces.
  EXPECT_EQ(resolve_body({}, file_with("  \n"), unread()), "  ");
  EXPECT_EQ(resolve_body({}, file_with("two\nlines\r\n\r\n"), unread()), "two\nlines");
  EXPECT_EQ(resolve_body({}, std::nullopt, input("piped\n")), "piped");
  EXPECT_EQ(resolve_body({" "}, std::nullopt, input("piped")), "piped");
}

TEST_F(AlarmBody, EachMissingBodyHasItsOwnLine) {
  // A file of only line ends is empty once they are trimmed, so it gives the empty-file error
  // rather than a blank body.
  const fs::path empty = file_with("\r\n\n");
  EXPECT_EQ(resolve_body({}, empty, unread()).error(),
            "NEW-ALARM-INVALID: message file " + empty.string() + " is empty");
  const fs::path missing = scratch.root() / "nope.txt";
  EXPECT_EQ(resolve_body({}, missing, unread()).error(),
            "NEW-ALARM-INVALID: cannot read message file " + missing.string() +
                ": No such file or directory");
  EXPECT_EQ(resolve_body({}, std::nullopt, input("\n")).error(),
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin.");
  StdinReader broken = [] {
    return std::expected<std::string, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence)));
  };
  // Only the prefix is checked, because the rest is the message text of the error code.
  EXPECT_TRUE(resolve_body({}, std::nullopt, broken).error().starts_with(
      "NEW-ALARM-INVALID: stdin read failed: "));
}

TEST(MsysMangled, TellsRewrittenPathsFromOrdinaryText) {
  for (std::string_view text :
       {"Check if CI pipeline finished", "Review PR #42 before EOD", "/wbt-plan-phase 19 --research",
        "//wbt-plan-phase 19", "C:", "e:/notes/today", "/cx/Users", "/C/Users/x", "  "}) {
    EXPECT_FALSE(is_msys_mangled(text)) << text;
  }
  for (std::string_view text :
       {"C:/Program Files/Git/wbt-plan-phase 19", "D:/Program Files/Git/foo",
        "C:/Users/me/wbt-audit-uat", "C:/tmp/vmr:live-foo", "c:/Users/me/Claude-Plugins/x",
        "/usr/local/bin/foo", "/mingw64/bin/bar", "/mingw32/x", "/c/Users/x", "/d/work"}) {
    EXPECT_TRUE(is_msys_mangled(text)) << text;
    EXPECT_TRUE(is_msys_mangled("   " + std::string(text))) << text;
  }
}

TEST(TimeSpec, RelativeSpecsCountFromNow) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::string_view spec;
    std::int64_t due;
  };
  const Case cases[] = {
      {"+30m", now + 1800}, {"+1h30m", now + 5400}, {"+2h", now + 7200}, {"+0m", now},
      {"++5m", now + 300},  {"+-30m", now - 1800},  {"+1h-30m", now + 1800}, {"+0h", now},
      {"+007m", now + 420},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time_spec(c.spec, now), c.due) << c.spec;
}

TEST(TimeSpec, RefusalsQuoteTheSpec) {
  const std::int64_t now = 1'800'000'000;
  const std::string relative = ": expected +Nm, +Nh, or +NhMm";
  struct Case {
    std::string_view spec;
    std::string error;
  };
  // The range cases sit at the int64 edge in seconds: INT64_MAX / 60 is 153722867280912930, so one
  // minute more overflows. 2562047788015215 hours fit, but adding 59 minutes passes the limit.
  const Case cases[] = {
      {"bad",
       "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
       "+2h, +1h30m)"},
      {"",
       "unrecognized time spec '': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
       "+2h, +1h30m)"},
      {"+xyz", "unrecognized time spec '+xyz'" + relative},
      {"+", "unrecognized time spec '+'" + relative},
      {"+2H", "unrecognized time spec '+2H'" + relative},
      {"+30M", "unrecognized time spec '+30M'" + relative},
      {"+1h30", "unrecognized time spec '1h30'" + relative},
      {"+h", "invalid hours in 'h'"},
      {"+ 1h", "invalid hours in ' 1h'"},
      {"+m", "invalid minutes in 'm'"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+--5m", "invalid minutes in '--5m'"},
      {"+99999999999999999999m", "invalid minutes in '99999999999999999999m'"},
      {"+153722867280912931m", "time spec '+153722867280912931m' is out of range"},
      {"+2562047788015216h", "time spec '+2562047788015216h' is out of range"},
      {"+2562047788015215h59m", "time spec '+2562047788015215h59m' is out of range"},
      {"+-9223372036854775808m", "time spec '+-9223372036854775808m' is out of range"},
  };
  for (const Case& c : cases) {
    auto due = parse_time_spec(c.spec, now);
    // The message dereferences due only when the assertion fails, that is, only when a value came
    // back.
    ASSERT_FALSE(due) << c.spec << " gave " << *due;
    EXPECT_EQ(due.error(), c.error);
  }
  // The sum with now overflows even where the offset alone fits.
  EXPECT_EQ(parse_time_spec("+153722867280912930m", std::numeric_limits<std::int64_t>::max() - 10)
                .error(),
            "time spec '+153722867280912930m' is out of range");
}

TEST_F(AlarmBody, AbsoluteSpecsAreInstantsOrLocalTimes) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t utc = *parse_rfc3339("2026-03-29T15:30:00Z");
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z", now), utc);
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00+02:00", now), utc - 7200);
  EXPECT_EQ(parse_time_spec("2020-01-01T00:00:00Z", now), *parse_rfc3339("2020-01-01T00:00:00Z"))
      << "a time past is due at once";
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00", now), utc);  // TZ=UTC here

  // Central European time: UTC+1, with summer time from the last Sunday of March at 02:00 to the
  // last Sunday of October at 03:00.
  scratch.set_env("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z", now), utc);
  // Summer time is in force at 15:30 on 29 March, two hours ahead of UTC, so the local reading is
  // utc - 7200.
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00", now), utc - 7200);
  // 02:30 is skipped on the spring day and occurs twice on the autumn day; both are refused as
  // ambiguous.
  for (std::string_view spec : {"2026-03-29T02:30:00", "2026-10-25T02:30:00"}) {
    EXPECT_EQ(parse_time_spec(spec, now).error(),
              "ambiguous local datetime '" + std::string(spec) + "'");
  }
}

}  // namespace
}  // namespace tamsel
