#include "base/time.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using test::HomeTest;

constexpr std::int64_t kJan15 = 1768478400;  // 2026-01-15T12:00:00Z
constexpr std::int64_t kJul15 = 1784116800;  // 2026-07-15T12:00:00Z

// The Los Angeles zone, from the zone files when they are there, else the
// same rule written out.
std::string los_angeles() {
  return std::filesystem::exists("/usr/share/zoneinfo/America/Los_Angeles")
             ? "America/Los_Angeles"
             : "PST8PDT,M3.2.0,M11.1.0";
}

TEST_F(HomeTest, LocalTextsCarryTheZoneOfTheMachine) {
  struct Case {
    std::string tz;
    std::int64_t at;
    const char* timestamp;
    const char* local_iso;
  };
  const Case cases[] = {
      {los_angeles(), kJan15, "2026-01-15 04:00:00 PST", "2026-01-15T04:00:00-08:00"},
      {los_angeles(), kJul15, "2026-07-15 05:00:00 PDT", "2026-07-15T05:00:00-07:00"},
      {"UTC", kJan15, "2026-01-15 12:00:00 PT", "2026-01-15T12:00:00+00:00"},
      {"CET-1", kJul15, "2026-07-15 13:00:00 PT", "2026-07-15T13:00:00+01:00"},
      {"<+0530>-5:30", kJan15, "2026-01-15 17:30:00 PT", "2026-01-15T17:30:00+05:30"},
      {"<-0930>9:30", kJan15, "2026-01-15 02:30:00 PT", "2026-01-15T02:30:00-09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    scratch.set_env("TZ", c.tz);
    EXPECT_EQ(format_timestamp(c.at), c.timestamp);
    EXPECT_EQ(format_local_iso(c.at), c.local_iso);
    EXPECT_EQ(parse_rfc3339(format_local_iso(c.at)), c.at);
    EXPECT_EQ(format_local_clock(c.at), std::string(c.local_iso).substr(11, 8));
  }
}

TEST(Time, UtcTextIsTwentyCharactersOfRfc3339) {
  EXPECT_EQ(format_iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_iso_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_iso_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_iso_utc(253402300799), "9999-12-31T23:59:59Z");
  const std::string now = now_iso_utc();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now.find_first_of(".+"), std::string::npos);
  const auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LE(*parsed, now_epoch());
  EXPECT_GE(*parsed, now_epoch() - 5);
}

TEST(Time, RelativeAgeAtEveryUnitBoundary) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s ago"},        {30, "30s ago"},        {59, "59s ago"},      {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},      {3600, "1h ago"},     {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},      {172800, "2d ago"},   {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},    {2591999, "4w ago"},  {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
  };
  for (const auto& [now, text] : cases) EXPECT_EQ(relative_time(0, now), text) << now;
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
}

TEST(Time, RelativeAgeSaturatesAtTheEndsOfTheRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(relative_time(kMin, 1), "292471208677y ago");
  EXPECT_EQ(relative_time(kMin, kMax), "292471208677y ago");
  EXPECT_EQ(relative_time(kMax, kMin), "0s ago");
  EXPECT_EQ(relative_time(-1, kMax), "292471208677y ago");
}

TEST(Time, Rfc3339ParserAcceptsTheFormAndNothingElse) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-03-29T15:30:00Z", 1774798200},
      {"2026-03-29T15:30:00+02:00", 1774791000},
      {"2026-03-29t15:30:00z", 1774798200},
      {"2026-03-29 15:30:00.987654321-00:30", 1774800000},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-03-29T24:00:00Z", std::nullopt},
      {"2026-03-29T15:30:00", std::nullopt},
      {"2026-03-29T15:30:00+0200", std::nullopt},
      {"2026-03-29T15:30:00+24:00", std::nullopt},
      {"2026-03-29T15:30:00.Z", std::nullopt},
      {"2026-03-29T15:30:00Z ", std::nullopt},
      {"2026-03-29", std::nullopt},
      {"+026-03-29T15:30:00Z", std::nullopt},
      {"2026-03-29 PST", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, epoch] : cases) EXPECT_EQ(parse_rfc3339(text), epoch) << text;
}

TEST(Time, OffsetsAreWrittenWithAColon) {
  EXPECT_EQ(format_utc_offset(0), "+00:00");
  EXPECT_EQ(format_utc_offset(7200), "+02:00");
  EXPECT_EQ(format_utc_offset(-25200), "-07:00");
  EXPECT_EQ(format_utc_offset(-34200), "-09:30");
  EXPECT_EQ(zone_label(-28800), "PST");
  EXPECT_EQ(zone_label(-25200), "PDT");
  EXPECT_EQ(zone_label(-28799), "PT");
}

}  // namespace
}  // namespace tamsel
