#pragma once
// Starting the echo commune from the wrapper: on the cadence road when the
// idle sentinel has outlived its window, and at once on a
// FIRE_ECHO_COMMUNE_NOW trigger. Both start the wrapper's own executable as
// a detached `_echo-commune` that the wrapper never waits for.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/echo_cadence.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// `_echo-commune [--force] [--forward-to-self] <session> <self> <psyche>`:
// the flags always before the three values.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

// The forced road: "[FIRE-EC] spawning _echo-commune --force ..." and the
// child, whatever the sentinel says; the sentinel and the pulse stay.
void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid,
                             bool forward_to_self, std::string_view source);

// The cadence gate, once per iteration: a sentinel past `window` fires over
// the Self's current session, both copies of the sentinel removed before
// the child starts; a younger one sets the next pulse to
// max(60 s, the rest of the window).
void fire_echo_commune_if_due(WrapperState& state,
                              std::chrono::seconds window = ECHO_COMMUNE_WINDOW);

}  // namespace tamsel::wrapper
