#pragma once
// The echo commune's cadence: the idle sentinel `.more-done` that a Self's
// idle hook leaves in its psyche's nested perch (a copy in the older flat
// perch is still read) is judged by its age since creation. Once it is
// ECHO_COMMUNE_WINDOW old an echo commune is due; while it is younger, the
// next pulse is shortened to about when the window closes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamsel::wrapper {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
// A pulse the gate shortens is never shorter.
inline constexpr std::uint64_t kShortPulseFloorSecs = 60;

using Age = std::chrono::system_clock::duration;

// The copy to judge: the one that exists, and of two the flat one only when
// it was modified strictly later (the nested one on equal times); none when
// neither exists.
std::optional<std::filesystem::path> pick_fresher_more_done(const std::filesystem::path& nested,
                                                            const std::filesystem::path& flat);

// Now minus the file's creation time; the largest age for a creation in the
// future; none when the file or its creation time cannot be read.
std::optional<Age> sentinel_age(const std::filesystem::path& sentinel);

struct FireDecision {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  Age remaining{};  // SkipSentinelFresh: the time left until the window closes
  friend bool operator==(const FireDecision&, const FireDecision&) = default;
};

// "Fire", "SkipNoSentinel", "SkipSentinelFresh { remaining: <n>s }".
std::string to_string(const FireDecision& decision);

// No sentinel: SkipNoSentinel. One without a readable age, or at least
// `window` old: Fire. Else SkipSentinelFresh with the rest of the window.
FireDecision fire_decision(const std::filesystem::path& sentinel, std::chrono::seconds window);
bool should_fire(const std::filesystem::path& sentinel, std::chrono::seconds window);

// The one-shot pulse for a fresh sentinel: `remaining` in whole seconds,
// rounded up, and never below the floor.
std::uint64_t pulse_override_secs(Age remaining);

}  // namespace tamsel::wrapper
