/*
 * Classifies one poll output and hands it to the first class that claims it, in this order:
 * init_signoff, the echo-commune arm, the file drop, a pulse, and last an ordinary resumed turn.
 */
#include "live/wrapper/message_classes.hpp"

#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "live/wrapper/checked_turn.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/final_session.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"

namespace tamsel::wrapper {

bool is_pulse_message(std::string_view message) {
  std::size_t start = 0;
  // The <= lets the last segment be checked, even an empty one after a final line feed; start then
  // runs past the end. "note\n  PULSE_TRIGGER x" is a pulse through its second line.
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    if (utf8::trim(message.substr(start, end - start)).starts_with("PULSE_TRIGGER")) return true;
    start = end + 1;
  }
  return false;
}

Handled dispatch_message(WrapperState& state, std::string_view message) {
  // The init_signoff envelope is tested before any arm, so nothing else can take it; a true from
  // final_session ends the generation.
  if (is_init_signoff_envelope(message)) {
    return {final_session(state, message) ? AfterMessage::LeaveLoop : AfterMessage::AfterTurn};
  }
  WrapperDispatcher dispatcher(state);
  if (handle_fire_echo_commune_arm(dispatcher, message, state.self_id)) {
    return {AfterMessage::NextIteration};
  }
  switch (handle_file_drop_arm(dispatcher, message)) {
    case FileDropOutcome::Continue:
      return {AfterMessage::NextIteration};
    case FileDropOutcome::BreakLoop:
      state.log("file_drop signoff teardown \u2014 breaking inner-poll loop");
      return {AfterMessage::LeaveLoop};
    case FileDropOutcome::Miss:
      break;
  }
  const bool pulse = is_pulse_message(message);
  if (pulse && !state.pulse_psyche) {
    state.log("[PULSE] pulse-psyche=off \u2014 skipping resume; echo gate fires next iteration");
    return {AfterMessage::NextIteration};
  }
  // Each turn sends its own markers.
  if (pulse) {
    // A failed pulse turn goes to the pulse recovery and is never reported to the caller as a
    // failure to retry.
    if (!resume_session_checked(state, message))
      (void)handle_pulse_trigger_recovery(state, message);
    return {AfterMessage::AfterTurn};
  }
  return {AfterMessage::AfterTurn, failure_of(resume_session_with_exit(state, message))};
}

}  // namespace tamsel::wrapper
