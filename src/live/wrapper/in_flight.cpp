/*
 * Keeps the message being handled in in-flight.msg in the psyche's nested perch, with its failure
 * count in in-flight.attempts beside it, so a later wrapper can take it up. dispatch_in_flight
 * writes the message and dispatches it. On failure it either records the count and schedules a
 * retry, or drops the message. let_go removes both files and flushes the folder when anything was
 * removed. hand_on_in_flight is the start-up path: it reads what an earlier wrapper left, caps the
 * count, and feeds the message back through dispatch_in_flight.
 */
#include "live/wrapper/in_flight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/perch/perch_path.hpp"
#include "live/wrapper/control.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel::wrapper {

namespace fs = std::filesystem;

// None when the nested perch cannot be resolved; no error is logged here.
std::optional<fs::path> in_flight_path(const WrapperState& state) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return std::nullopt;
  return *perch / kInFlightFile;
}

Result<void> keep_in_flight_at(const fs::path& perch, std::string_view message) {
  return atomic_write_string(perch / kInFlightFile, message);
}

namespace {

// What stands at `path`, in words, for the log: its kind, or why a file of
// the right kind could not be read.
std::string what_stands_at(const fs::path& path, const std::error_code& why) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is named as a link rather than as its target.
  // An error here leaves a status that falls to the default case.
  switch (fs::symlink_status(path, ec).type()) {
    case fs::file_type::symlink:
      return "a link";
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return fmt::format("a file that cannot be read ({})", why.message());
  }
}

// Whatever stands at `path` that is not a regular file to read goes out of
// the way, kept for a person to look at.
void set_aside(const WrapperState& state, const fs::path& path, const std::error_code& why) {
  const std::string what = what_stands_at(path, why);
  auto moved = move_aside(path, "aside");
  if (moved) {
    state.log(fmt::format("[IN-FLIGHT] {} is {}, not read; moved aside to {}", kInFlightFile, what,
                          *moved));
  } else {
    state.log(fmt::format("[IN-FLIGHT] {} is {}, not read; moving it aside failed: {}",
                          kInFlightFile, what, moved.error().message()));
  }
}

}  // namespace

std::optional<std::string> read_in_flight(const WrapperState& state) {
  auto path = in_flight_path(state);
  if (!path) return std::nullopt;
  auto text = read_regular_file(*path);
  if (!text) {
    // A missing file is the normal empty case. Any other read failure is treated as something
    // standing there that is not a readable regular file, and it is moved aside.
    if (text.error() != std::errc::no_such_file_or_directory) set_aside(state, *path, text.error());
    return std::nullopt;
  }
  // Text that is blank or not valid UTF-8 gives none but is left on disk; hand_on_in_flight's
  // let_go removes it.
  if (!utf8::is_valid(*text) || utf8::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::uint32_t read_failed_attempts(const WrapperState& state) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return 0;
  auto text = read_regular_file(*perch / kFailedAttemptsFile);
  if (!text) return 0;
  const std::string_view digits = utf8::trim(*text);
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The whole trimmed text must be digits: "3\n" reads 3, while "3x" or an empty file read 0, as
  // does a value too large for uint32 because from_chars then fails.
  return ec == std::errc{} && end == digits.data() + digits.size() ? count : 0;
}

namespace {

bool keep(const WrapperState& state, std::string_view message) {
  auto perch = state.nested_psyche_perch();
  // A perch that cannot be resolved counts as a failed keep and reports the perch error.
  Result<void> kept = perch ? keep_in_flight_at(*perch, message) : std::unexpected(perch.error());
  if (!kept) {
    state.log(fmt::format("[IN-FLIGHT] not kept: {}; handling it all the same ({} bytes)",
                          kept.error().message, message.size()));
    // False makes dispatch_in_flight ignore a pending stop and handle the message anyway, since
    // nothing else holds it.
    return false;
  }
  return true;
}

void keep_failed_attempts(const WrapperState& state, std::uint32_t failed) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return;
  if (auto kept = atomic_write_string(*perch / kFailedAttemptsFile, fmt::format("{}\n", failed));
      !kept) {
    state.log(
        fmt::format("[RETRY] the count of failed attempts is not kept: {}", kept.error().message));
  }
}

void let_go(const WrapperState& state) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return;
  std::error_code ec;
  // The count first: one left behind must not count for the next message.
  bool removed = fs::remove(*perch / kFailedAttemptsFile, ec);
  // Both removals always run, because the remove call comes before the ||; removed is true if
  // either file existed.
  removed = fs::remove(*perch / kInFlightFile, ec) || removed;
  // Gone for good before whatever comes next can be cut short.
  if (removed) (void)flush_folder(*perch);
}

}  // namespace

AfterMessage dispatch_in_flight(WrapperState& state, std::string_view message,
                                std::optional<PendingTurn>& retry, std::uint32_t failed_before) {
  const bool pulse = is_pulse_message(message);
  const bool kept = !pulse && keep(state, message);
  // A stop already requested leaves the loop before handling. A kept message stays on disk for the
  // next wrapper; a pulse is simply not handled.
  if ((pulse || kept) && platform::stop_requested()) return AfterMessage::LeaveLoop;
  const Handled handled = dispatch_message(state, message);
  // A stop during the handling returns at once and keeps both files, since the cut-short turn may
  // not have answered.
  if (platform::stop_requested()) return handled.after;
  if (handled.failed) {
    // failed includes this attempt: with failed_before 0, the first failure makes 1. Retries
    // continue while the count stays below kTurnAttempts, and the attempt that reaches it is
    // dropped.
    const std::uint32_t failed = failed_before + 1;
    if (failed < kTurnAttempts) {
      // Counted on disk only beside the message it counts.
      if (kept) keep_failed_attempts(state, failed);
      retry = schedule_retry(state, message, failed, *handled.failed);
      return handled.after;
    }
    drop_failed_turn(state, message, failed, *handled.failed);
  }
  // Reached after a successful turn and after a drop; in both cases the files go.
  let_go(state);
  return handled.after;
}

// The same removal as after handling. A second let_go later finds nothing, so removed stays false
// and no flush is made.
void answered_in_flight(const WrapperState& state) { let_go(state); }

bool hand_on_in_flight(WrapperState& state, std::optional<PendingTurn>& retry) {
  std::optional<std::string> message = read_in_flight(state);
  if (!message) {
    let_go(state);
    return true;
  }
  if (is_init_signoff_envelope(*message)) {
    state.log("[IN-FLIGHT] an init_signoff an earlier wrapper took is dropped: its generation is over");
    let_go(state);
    return true;
  }
  state.log(fmt::format("[IN-FLIGHT] handing on the message an earlier wrapper took ({} bytes)",
                        message->size()));
  // At least one attempt is left to it, whatever the count says.
  const std::uint32_t failed = std::min(read_failed_attempts(state), kTurnAttempts - 1);
  if (failed > 0) {
    state.log(fmt::format("[RETRY] {} of its attempts failed before; this is attempt {} of {}",
                          failed, failed + 1, kTurnAttempts));
  }
  // A stored count at or above kTurnAttempts has been cut to kTurnAttempts − 1, so the handed-on
  // message still gets one attempt.
  const AfterMessage after = dispatch_in_flight(state, *message, retry, failed);
  // Only LeaveLoop stops the caller; any other outcome lets it go on to its loop.
  return after != AfterMessage::LeaveLoop;
}

}  // namespace tamsel::wrapper
