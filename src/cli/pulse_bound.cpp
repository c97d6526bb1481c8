/*
 * Rejects an interval longer than kLongestPulse. An interval exactly at the bound is still
 * accepted.
 */
#include "cli/pulse_bound.hpp"

#include <fmt/format.h>

namespace tamsel::cli {

std::optional<std::string> pulse_beyond_bound(std::string_view option, std::uint64_t seconds) {
  if (seconds <= kLongestPulse) return std::nullopt;
  return fmt::format(
      "error: invalid value '{}' for '{}': more seconds than the clock holds (at most {})",
      seconds, option, kLongestPulse);
}

}  // namespace tamsel::cli
