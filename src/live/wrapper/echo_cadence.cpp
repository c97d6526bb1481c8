/*
 * Decides from the idle sentinel's file times whether an echo commune is due.
 * pick_fresher_more_done chooses which copy to judge by modification time, and sentinel_age
 * measures that copy from its creation time. fire_decision turns the age into Fire, SkipNoSentinel
 * or SkipSentinelFresh with the time left, and pulse_override_secs turns that time left into a
 * shortened pulse. Everything is read through platform::file_times and nothing is written.
 */
#include "live/wrapper/echo_cadence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/file_times.hpp"

namespace tamsel::wrapper {

std::optional<std::filesystem::path> pick_fresher_more_done(const std::filesystem::path& nested,
                                                            const std::filesystem::path& flat) {
  const auto nested_times = platform::file_times(nested);
  const auto flat_times = platform::file_times(flat);
  if (!nested_times && !flat_times) return std::nullopt;
  if (!flat_times) return nested;
  if (!nested_times) return flat;
  // The fresher copy is the one written last; the window's age counts from
  // creation (below).
  if (flat_times->modified > nested_times->modified) return flat;
  return nested;
}

std::optional<Age> sentinel_age(const std::filesystem::path& sentinel) {
  const auto times = platform::file_times(sentinel);
  // A file without a creation time has no age, and fire_decision treats that as due.
  if (!times || !times->born) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // A creation time ahead of the clock gives the largest age, so the window counts as passed and
  // the commune fires.
  if (*times->born > now) return Age::max();
  return now - *times->born;
}

std::string to_string(const FireDecision& decision) {
  switch (decision.kind) {
    case FireDecision::Kind::Fire:
      return "Fire";
    case FireDecision::Kind::SkipNoSentinel:
      return "SkipNoSentinel";
    case FireDecision::Kind::SkipSentinelFresh:
      break;
  }
  // duration_cast truncates, so 599.8 s left prints as `remaining: 599s`.
  return fmt::format("SkipSentinelFresh {{ remaining: {}s }}",
                     std::chrono::duration_cast<std::chrono::seconds>(decision.remaining).count());
}

FireDecision fire_decision(const std::filesystem::path& sentinel, std::chrono::seconds window) {
  // Existence is checked apart from age, so a file with no creation time fires instead of reading
  // as absent.
  if (!platform::file_times(sentinel)) return {FireDecision::Kind::SkipNoSentinel, {}};
  const std::optional<Age> age = sentinel_age(sentinel);
  if (!age || *age >= window) return {FireDecision::Kind::Fire, {}};
  // For example, with a window of 900 s and an age of 300 s, 600 s remain.
  return {FireDecision::Kind::SkipSentinelFresh, Age(window) - *age};
}

bool should_fire(const std::filesystem::path& sentinel, std::chrono::seconds window) {
  return fire_decision(sentinel, window).kind == FireDecision::Kind::Fire;
}

std::uint64_t pulse_override_secs(Age remaining) {
  // For example, 30.2 s rounds up to 31 and is raised to 60, and 600.1 s gives 601; a zero or
  // negative remainder also gives 60.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  return std::max<std::uint64_t>(kShortPulseFloorSecs, secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

}  // namespace tamsel::wrapper
