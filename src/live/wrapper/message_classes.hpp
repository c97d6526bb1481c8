#pragma once
// What the wrapper does with one inner poll's whole output, tried class by
// class: the init_signoff envelope ends the generation through the final
// session; the echo-commune trigger and the file drop are handled without
// the model; a pulse reaches the model only with pulse-psyche set; anything
// else is one resumed turn whose REPLY and NOTIFY markers go out as
// messages, and whose failure is told to the caller.

#include <optional>
#include <string_view>

#include "live/wrapper/state.hpp"
#include "live/wrapper/turn_retry.hpp"

namespace tamsel::wrapper {

// How the loop goes on after a message.
enum class AfterMessage {
  NextIteration,  // handled without a turn
  LeaveLoop,      // the generation ends
  AfterTurn       // a turn ran: go on while the psyche's ready file exists
};

// A line of the message, trimmed, begins with "PULSE_TRIGGER" (exact case).
bool is_pulse_message(std::string_view message);

struct Handled {
  AfterMessage after = AfterMessage::NextIteration;
  // The message's turn failed (turn_retry.hpp); never for a pulse, whose
  // lack of an answer the pulse recovery takes up.
  std::optional<TurnFailure> failed;
};

Handled dispatch_message(WrapperState& state, std::string_view message);

}  // namespace tamsel::wrapper
