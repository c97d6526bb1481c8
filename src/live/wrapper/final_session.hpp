#pragma once
// The last model turn of a psyche generation: the signoff envelope goes to
// the psyche's session once more so that it can save its Self's context,
// what it wrote is routed into the tracked store, and the loop is told to
// end. No sessions.log row, no message: the markers of its answer are
// logged, never sent, since the Self they would reach is signing off.

#include <string_view>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// Runs the final turn for `envelope` and returns true (end the loop) on
// every path, a client that cannot be started included. The routing after
// it is given no prompt, so no corrective turn can follow.
bool final_session(WrapperState& state, std::string_view envelope);

}  // namespace tamsel::wrapper
