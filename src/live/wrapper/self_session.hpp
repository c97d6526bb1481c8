#pragma once
// The Self's current Claude session, as its flat perch record keeps it:
// what the cadence and orphan roads hand to `_echo-commune` to distil.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// The `session_id` of tamselery/<self>/info.json when the record reads and
// the id is not empty; none otherwise.
std::optional<std::string> read_self_session_uuid_from_info(const AgentId& self_id);

// The same, taken only in the shape of a Claude session id, since it goes
// into a child's command line. Otherwise logs "[ECHO-FIRE] <road>: no Self
// info.json.session_id; skipping echo-commune" or "... session id is not a
// Claude session id; skipping echo-commune" and gives none.
std::optional<std::string> echo_session_of_self(const WrapperState& state, std::string_view road);

}  // namespace tamsel::wrapper
