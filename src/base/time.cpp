/*
 * Converts Unix seconds to calendar text and back. UTC dates come from integer day arithmetic, and
 * local ones from localtime_r after tzset; both fill a WallClock that date_time and the other
 * formatters print. parse_rfc3339 runs the day arithmetic the other way and subtracts the written
 * offset. Each now_ function just passes now_epoch to its epoch-taking twin.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace tamsel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// C++ `/` truncates toward zero, so negative quotients are corrected: floor_div(-1, 86400) has a
// remainder and mixed signs, so it gives -1 rather than 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar <-> days since 1970-01-01, for every date
// that an int64 second count can reach.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Counts days from 0000-03-01 so that a leap day closes each year, in 400-year eras of 146097
// days. For z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives
// day 1, month 1 and year 369 + 1600 + 1 = 1970.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// January and February count with the year before, so each year starts in March, as in
// civil_from_days; month must be 1 to 12 and day must already be in range.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays is indexed by month - 1, so month must be 1 to 12; parse_rfc3339 tests the month before
  // calling this.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Broken-down wall-clock time and its offset east of UTC.
struct WallClock {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  long offset;
};

// Both parts are floored, so epoch -1 gives day -1 and 86399 seconds, which is 1969-12-31
// 23:59:59.
WallClock utc_wall_clock(std::int64_t epoch) {
  const std::int64_t days = floor_div(epoch, kSecondsPerDay);
  const auto secs = static_cast<unsigned>(epoch - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);
  return {date.year, date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60, 0};
}

WallClock local_wall_clock(std::int64_t epoch) {
  ::tzset();
  const auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  // If the C library cannot convert the value, the UTC form with offset 0 is returned instead.
  if (::localtime_r(&t, &tm) == nullptr) return utc_wall_clock(epoch);
  return {static_cast<std::int64_t>(tm.tm_year) + 1900,
          static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(tm.tm_sec),
          tm.tm_gmtoff};
}

std::string date_time(const WallClock& w, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", w.year, w.month, w.day, separator,
                     w.hour, w.minute, w.second);
}

// A fixed-width run of ASCII digits at `pos`.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::int64_t now_epoch() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::string_view zone_label(long utc_offset_seconds) {
  if (utc_offset_seconds == -28800) return "PST";
  if (utc_offset_seconds == -25200) return "PDT";
  return "PT";
}

std::string format_timestamp() { return format_timestamp(now_epoch()); }

std::string format_timestamp(std::int64_t epoch) {
  const WallClock w = local_wall_clock(epoch);
  return date_time(w, ' ') + " " + std::string(zone_label(w.offset));
}

std::string now_iso_utc() { return format_iso_utc(now_epoch()); }

std::string format_iso_utc(std::int64_t epoch) {
  return date_time(utc_wall_clock(epoch), 'T') + "Z";
}

std::string now_local_iso() { return format_local_iso(now_epoch()); }

std::string format_local_iso(std::int64_t epoch) {
  const WallClock w = local_wall_clock(epoch);
  return date_time(w, 'T') + format_utc_offset(w.offset);
}

std::string format_local_clock(std::int64_t epoch) {
  const WallClock w = local_wall_clock(epoch);
  return fmt::format("{:02}:{:02}:{:02}", w.hour, w.minute, w.second);
}

std::string format_utc_offset(long utc_offset_seconds) {
  const char sign = utc_offset_seconds < 0 ? '-' : '+';
  const long magnitude = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
  // Seconds past the minute are dropped: -25200 gives "-07:00" and 19800 gives "+05:30".
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta;
  // now - then can overflow when the two lie far apart on opposite sides of zero; the difference
  // then saturates to the maximum when now is later, and to 0 otherwise.
  if (__builtin_sub_overflow(now, then, &delta)) {
    delta = now > then ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (delta < 0) delta = 0;
  struct Unit {
    std::int64_t below;
    std::int64_t length;
    const char* suffix;
  };
  // Each unit applies while delta is below its bound, dividing by its length and truncating: 90 s
  // gives 1m, 29 days gives 4w, and 40 days gives 3456000 / 2592000 = 1mo. A month counts as 30
  // days and a year as 365.
  static constexpr Unit kUnits[] = {
      {60, 1, "s"},         {3600, 60, "m"},        {86400, 3600, "h"},
      {604800, 86400, "d"}, {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
  };
  for (const Unit& u : kUnits) {
    if (delta < u.below) return fmt::format("{}{} ago", delta / u.length, u.suffix);
  }
  return fmt::format("{}y ago", delta / 31536000);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  if (!digits_at(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits_at(text, 5, 2, month) || text[7] != '-' || !digits_at(text, 8, 2, day)) {
    return std::nullopt;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits_at(text, 11, 2, hour) || text[13] != ':' || !digits_at(text, 14, 2, minute) ||
      text[16] != ':' || !digits_at(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month test comes before days_in_month, which needs a month of 1 to 12; the year's leap
  // rule decides whether February 29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;  // a leap second counts as the second before it

  std::size_t pos = 19;
  // Fraction digits are skipped and never added to the result; a dot with no digit after it fails.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    unsigned off_hour, off_minute;
    // pos + 3 >= size rejects an offset cut short before its colon; on success, pos + 6 steps past
    // the sign, HH, colon and MM.
    if (!digits_at(text, pos + 1, 2, off_hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits_at(text, pos + 4, 2, off_minute) || off_hour > 23 || off_minute > 59) {
      return std::nullopt;
    }
    offset = static_cast<long>(off_hour * 3600 + off_minute * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // An offset east of UTC means local time is ahead, so it is subtracted:
  // "2026-05-20T08:00:00-07:00" has offset -25200 and yields 15:00:00 UTC that day.
  return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second -
         offset;
}

}  // namespace tamsel
