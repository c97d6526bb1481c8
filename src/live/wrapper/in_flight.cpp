#include "live/wrapper/in_flight.hpp"

#include <fmt/format.h>

#include <system_error>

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

std::optional<std::string> read_in_flight(const WrapperState& state) {
  auto path = in_flight_path(state);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text || utf8::trim(*text).empty()) return std::nullopt;
  return std::move(*text);
}

namespace {

bool keep(const WrapperState& state, std::string_view message) {
  auto path = in_flight_path(state);
  if (!path) return false;
  if (auto written = atomic_write_string(*path, message); !written) {
    state.log(fmt::format("[IN-FLIGHT] not kept: {}", written.error().message));
    return false;
  }
  return true;
}

void let_go(const WrapperState& state) {
  std::error_code ignored;
  if (auto path = in_flight_path(state)) fs::remove(*path, ignored);
}

}  // namespace

AfterMessage dispatch_in_flight(WrapperState& state, std::string_view message) {
  const bool kept = !is_pulse_message(message) && keep(state, message);
  if (platform::stop_requested()) return AfterMessage::LeaveLoop;
  const AfterMessage after = dispatch_message(state, message);
  if (kept && !platform::stop_requested()) let_go(state);
  return after;
}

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
