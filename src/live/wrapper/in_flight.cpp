#include "live/wrapper/in_flight.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/files.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/perch/perch_path.hpp"
#include "live/wrapper/control.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel::wrapper {

namespace fs = std::filesystem;

std::optional<fs::path> in_flight_path(const WrapperState& state) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return std::nullopt;
  return *perch / kInFlightFile;
}

Result<void> keep_in_flight_at(const fs::path& perch, std::string_view message) {
  return atomic_write_string(perch / kInFlightFile, message);
}

std::optional<std::string> read_in_flight(const WrapperState& state) {
  auto path = in_flight_path(state);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

namespace {

bool keep(const WrapperState& state, std::string_view message) {
  auto perch = state.nested_psyche_perch();
  Result<void> kept = perch ? keep_in_flight_at(*perch, message) : std::unexpected(perch.error());
  if (!kept) {
    state.log(fmt::format("[IN-FLIGHT] not kept: {}; handling it all the same ({} bytes)",
                          kept.error().message, message.size()));
    return false;
  }
  return true;
}

void let_go(const WrapperState& state) {
  auto path = in_flight_path(state);
  std::error_code ec;
  if (!path || !fs::remove(*path, ec)) return;
  // Gone for good before whatever comes next can be cut short.
  (void)flush_folder(path->parent_path());
}

}  // namespace

AfterMessage dispatch_in_flight(WrapperState& state, std::string_view message) {
  const bool pulse = is_pulse_message(message);
  const bool kept = !pulse && keep(state, message);
  if ((pulse || kept) && platform::stop_requested()) return AfterMessage::LeaveLoop;
  const AfterMessage after = dispatch_message(state, message);
  if (!platform::stop_requested()) let_go(state);
  return after;
}

void answered_in_flight(const WrapperState& state) { let_go(state); }

bool hand_on_in_flight(WrapperState& state) {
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
  const AfterMessage after = dispatch_in_flight(state, *message);
  return after != AfterMessage::LeaveLoop;
}

}  // namespace tamsel::wrapper
