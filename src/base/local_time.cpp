#include "base/local_time.hpp"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/time.hpp"

namespace tamsel {

namespace {

constexpr std::int64_t kDay = 86400;

std::optional<long> offset_at(std::int64_t instant) {
  const auto t = static_cast<std::time_t>(instant);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

}  // namespace

std::vector<std::int64_t> local_instants(std::int64_t wall) {
  ::tzset();
  // The offsets in force around that time; a change of offset lies between
  // two of them, since changes are always more than a day apart.
  std::vector<long> offsets;
  for (std::int64_t shift : {-kDay, std::int64_t{0}, kDay}) {
    std::int64_t probe;
    if (__builtin_add_overflow(wall, shift, &probe)) continue;
    if (std::optional<long> offset = offset_at(probe)) offsets.push_back(*offset);
  }
  std::vector<std::int64_t> instants;
  for (long offset : offsets) {
    std::int64_t instant;
    if (__builtin_sub_overflow(wall, static_cast<std::int64_t>(offset), &instant)) continue;
    if (offset_at(instant) == offset) instants.push_back(instant);
  }
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
  return instants;
}

std::optional<std::int64_t> parse_naive_date_time(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T') return std::nullopt;
  return parse_rfc3339(std::string(text) + "Z");
}

}  // namespace tamsel
