#include "base/local_time.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using LocalTime = test::HomeTest;

std::int64_t utc(std::string_view text) { return *parse_rfc3339(text); }

TEST_F(LocalTime, ReadsOnlyTheNaiveForm) {
  EXPECT_EQ(parse_naive_date_time("2026-03-29T15:30:00"), utc("2026-03-29T15:30:00Z"));
  for (std::string_view bad : {"2026-03-29 15:30:00", "2026-03-29T15:30:00Z", "2026-03-29T15:30",
                               "2026-3-29T15:30:00", "2026-02-30T10:00:00", "2026-03-29T24:00:00",
                               "2026-03-29T15:30:00.5", ""}) {
    EXPECT_EQ(parse_naive_date_time(bad), std::nullopt) << bad;
  }
}

TEST_F(LocalTime, DaylightSavingChangesGiveNoneOrTwoInstants) {
  // Central Europe: clocks go 02:00 -> 03:00 on 2026-03-29 and 03:00 -> 02:00
  // on 2026-10-25.
  scratch.set_env("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string_view wall;
    std::vector<std::int64_t> instants;
  };
  const Case cases[] = {
      {"2026-03-29T15:30:00", {utc("2026-03-29T13:30:00Z")}},
      {"2026-01-10T08:00:00", {utc("2026-01-10T07:00:00Z")}},
      {"2026-03-29T02:30:00", {}},
      {"2026-10-25T02:30:00", {utc("2026-10-25T00:30:00Z"), utc("2026-10-25T01:30:00Z")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_instants(*parse_naive_date_time(c.wall)), c.instants) << c.wall;
  }
  scratch.set_env("TZ", "UTC");
  EXPECT_EQ(local_instants(utc("2026-03-29T02:30:00Z")),
            std::vector<std::int64_t>{utc("2026-03-29T02:30:00Z")});
}

}  // namespace
}  // namespace tamsel
