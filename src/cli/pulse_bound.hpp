#pragma once
// The longest pulse interval any command takes: poll's `--pulse-interval`
// and the `--period` of the live commands, which the psyche wrapper hands to
// its poll as that interval. The monotonic clock holds twice as many
// seconds, so that its reading plus the interval never overflows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::cli {

inline constexpr std::uint64_t kLongestPulse = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::duration::max())
        .count() /
    2);

// "error: invalid value '<seconds>' for '<option>': more seconds than the
// clock holds (at most <kLongestPulse>)" for an interval beyond the bound;
// nothing within it. `option` is the option as help shows it
// ("--period <PERIOD>").
std::optional<std::string> pulse_beyond_bound(std::string_view option, std::uint64_t seconds);

}  // namespace tamsel::cli
