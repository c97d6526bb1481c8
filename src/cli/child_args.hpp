#pragma once
// The command lines the program builds to start copies of itself. Parent and
// child must agree on them word for word, so every starter builds its line
// here and the child parses it with the same tree. The words come without the
// program's path.
//
// A value that would read as an option (a word of two or more characters
// beginning with `-`, which an agent id may be) keeps its meaning: an option's
// value is then joined to it with `=`, and the positionals move behind `--`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"

namespace tamsel::cli {

// The listener handing off to a re-executed copy of itself:
// `poll <id> listen`, then `--psyche` when the running poll has it, else
// `--live` when it has that, else nothing.
std::vector<std::string> poll_handoff_args(const Poll& running);

// The psyche wrapper's inner poll: `poll <psyche_id> listen --psyche
// --parent <self_id>`, `--pulse-interval <seconds>` when the period is above 0,
// then `--once`.
std::vector<std::string> psyche_poll_args(std::string_view psyche_id, std::string_view self_id,
                                          std::uint64_t pulse_period);

// `_psyche-wrapper <self_id> <period> <gen> <session_name> <1|0>`.
std::vector<std::string> psyche_wrapper_args(std::string_view self_id, std::uint64_t period,
                                             std::uint32_t gen, std::string_view session_name,
                                             bool pulse_psyche);

// `_spine-wrapper <spine_id> <touch_id>` and `_touch-wrapper <spine_id> <touch_id>`.
std::vector<std::string> spine_wrapper_args(std::string_view spine_id, std::string_view touch_id);
std::vector<std::string> touch_wrapper_args(std::string_view spine_id, std::string_view touch_id);

// `_echo-commune [--force] [--forward-to-self] <session_uuid> <self_id> <psyche_id>`:
// the switches the record sets, ahead of the positionals.
std::vector<std::string> echo_commune_args(const EchoCommune& fire);

}  // namespace tamsel::cli
