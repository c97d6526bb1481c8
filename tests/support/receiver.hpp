#pragma once
// Helpers for delivery tests: a listener that waits once on another thread,
// and a process id that names no running process.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace tamsel::test {

// Binds a listener for `id` now (so a sender finds it registered) and waits
// on another thread, up to `wait`, for one frame; the future gives its
// payload. The listener is released when the future is.
std::future<std::optional<std::string>> listen_once(
    const std::string& id, std::chrono::milliseconds wait = std::chrono::seconds(10));

// The id of a child that has already been reaped.
std::uint32_t dead_pid();

}  // namespace tamsel::test
