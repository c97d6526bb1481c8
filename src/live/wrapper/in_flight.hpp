#pragma once
// The message the wrapper is handling, kept on disk until it has been
// answered. The inner poll acknowledges it to its sender (or settles its
// spool row) as soon as it has printed it, so a wrapper that dies before the
// answer (a SIGKILL, a crash, a stop) would lose it: the inner poll writes it
// to the psyche's perch before it lets the sender go, the wrapper writes it
// there again before it handles it, and it goes once the answer's markers
// have been sent (or, for a message that needed no answer, once it has been
// handled; a message whose turn failed stays until a later attempt has
// answered it or the last has failed). The next wrapper of the psyche (a
// revive, the next start) hands what it finds there to its first turn. In
// the normal course no message is handled twice, and none that was taken is
// lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "live/wrapper/message_classes.hpp"
#include "live/wrapper/state.hpp"
#include "live/wrapper/turn_retry.hpp"

namespace tamsel::wrapper {

// The file's name in the psyche's nested perch, and beside it the count of
// its message's attempts that failed (turn_retry.hpp), there only while
// one has failed, so that a later wrapper that takes the message up goes
// on counting.
inline constexpr std::string_view kInFlightFile = "in-flight.msg";
inline constexpr std::string_view kFailedAttemptsFile = "in-flight.attempts";

std::optional<std::filesystem::path> in_flight_path(const WrapperState& state);

// Writes `message` as the one kept in `perch`, whole or not at all, flushed
// to disk.
Result<void> keep_in_flight_at(const std::filesystem::path& perch, std::string_view message);

// What an earlier wrapper left there; none when nothing (or nothing but
// white space, or no valid UTF-8) is. It is read only as a regular file and
// never through a link: anything else standing there (a link, a FIFO, a
// folder, a device) is not read but moved aside, to
// "in-flight.msg.aside-<epoch>", and logged.
std::optional<std::string> read_in_flight(const WrapperState& state);

// The count kept beside the message; 0 when there is none that reads.
std::uint32_t read_failed_attempts(const WrapperState& state);

// dispatch_message of `message`, kept in the in-flight file meanwhile (a
// pulse, which answers nobody, is not kept). The file goes when the turn's
// answer has been sent (answered_in_flight), else once the message has been
// handled, unless a stop signal came in the meantime: a turn that our stop
// cut short has not answered it. A stop that came before the handling began
// leaves the message kept and unhandled, and the loop. A message that could
// not be kept is logged as such and handled all the same, stop or not:
// nothing else holds it.
// A turn that failed leaves the message kept too: `retry` then holds it for
// its next attempt and the count of its failed attempts is kept beside it,
// or, after its last attempt, it is dropped (drop_failed_turn) and let go
// of. `failed_before` counts its attempts that failed before this one.
AfterMessage dispatch_in_flight(WrapperState& state, std::string_view message,
                                std::optional<PendingTurn>& retry, std::uint32_t failed_before = 0);

// The turn of the message being handled has answered it and its markers
// have gone out (sent or spooled): the file goes now, durably, before
// anything else that could be cut short, so that no later wrapper answers
// it again.
void answered_in_flight(const WrapperState& state);

// At the start of a wrapper: hands the message an earlier wrapper left to
// dispatch_in_flight, with the count of its attempts that failed (short of
// the last). An init_signoff envelope ended an earlier generation and is
// dropped. False when handling it ended the loop.
bool hand_on_in_flight(WrapperState& state, std::optional<PendingTurn>& retry);

}  // namespace tamsel::wrapper
