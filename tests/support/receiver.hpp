#pragma once
// Helpers for delivery tests: a listener that waits once on another thread,
// and a process id that names no running process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "common/messaging/listener.hpp"

namespace tamsel::test {

// Binds a listener for `id` now (so a sender finds it registered) and waits
// on another thread, up to `wait`, for one frame, which it acknowledges; the
// future gives its payload. The listener is released when the future is.
std::future<std::optional<std::string>> listen_once(
    const std::string& id, std::chrono::milliseconds wait = std::chrono::seconds(10));

// One wait of `listener`: the payload of a frame that came, acknowledged.
std::optional<std::string> take_frame(Listener& listener,
                                      std::chrono::steady_clock::time_point deadline);

// The address and the pid registered under `id`, nothing when none is.
std::optional<std::string> registered_address(const std::string& id,
                                              const std::filesystem::path& dir);
std::optional<std::uint32_t> registered_pid(const std::string& id, const std::filesystem::path& dir);

// The id of a child that has already been reaped.
std::uint32_t dead_pid();

}  // namespace tamsel::test
