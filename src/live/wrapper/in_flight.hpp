#pragma once
// The message the wrapper is handling, kept on disk until it has been seen
// through. The inner poll has acknowledged it to its sender by the time the
// wrapper reads it, so a wrapper that dies in the middle of its turn (a
// SIGKILL, a crash, a stop) would lose it: it is written to the psyche's
// perch before it is handled and removed after, and the next wrapper of the
// psyche (a revive, the next start) hands it to its first turn. In the
// normal course no message is handled twice.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/message_classes.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// The file's name in the psyche's nested perch.
inline constexpr std::string_view kInFlightFile = "in-flight.msg";

std::optional<std::filesystem::path> in_flight_path(const WrapperState& state);

// What an earlier wrapper left there; none when nothing (or nothing but
// white space) is.
std::optional<std::string> read_in_flight(const WrapperState& state);

// dispatch_message of `message`, kept in the in-flight file meanwhile (a
// pulse, which answers nobody, is not kept). The file goes once the message
// has been handled, unless a stop signal came in the meantime: a turn that
// our stop cut short has not answered it. A stop that came before the
// handling began leaves the message kept and unhandled, and the loop.
AfterMessage dispatch_in_flight(WrapperState& state, std::string_view message);

// At the start of a wrapper: hands the message an earlier wrapper left to
// dispatch_in_flight. An init_signoff envelope ended an earlier generation
// and is dropped. False when handling it ended the loop.
bool hand_on_in_flight(WrapperState& state);

}  // namespace tamsel::wrapper
