#pragma once
// A listener's re-execution on a newer installed executable, and the
// deadline of each wait of the listen loop. The successor's command line is
// cli::poll_handoff_args.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tamsel {

// Present (whatever its value) in a listener started by another listener's
// hand-over.
inline constexpr std::string_view HANDOFF_CHILD_ENV = "TAMSEL_HANDOFF_CHILD";
// "1" in a listener that a psyche wrapper started: the wrapper hands over.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "TAMSEL_UNDER_WRAPPER";
// The exit code of a listener that leaves its hand-over to the wrapper.
inline constexpr int HANDOFF_DEFER_EXIT_CODE = 2;

bool is_handoff_child();

// Whether this process runs under a psyche wrapper.
bool is_under_wrapper();

// The candidate when it passes is_trusted_executable (base/files); none
// otherwise, so a stale, broken or foreign installation is ignored.
std::optional<std::filesystem::path> usable_handoff_target(
    const std::optional<std::filesystem::path>& candidate);

// The deadline of the next wait: the base deadline, brought forward to the
// next epoch (Unix seconds) when one is given and comes sooner. A passed
// epoch ends the wait at once.
std::chrono::steady_clock::time_point compute_loop_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point base,
    std::optional<std::int64_t> next_epoch);

}  // namespace tamsel
