#pragma once
// A drop file that the Self leaves in its project's .claude folder and the
// psyche wrapper alone consumes: `<self>-commune.md`, a context brief whose
// slices go straight into the tracked store before the psyche's session
// hears it, or `<self>-signoff.md`, a final brief that ends the generation
// (or, written before this wrapper began, only reaches the psyche as
// context). A file is deleted once its turn succeeded and it still holds
// what was read; otherwise it stays for a later event.

#include <optional>
#include <string>
#include <string_view>

#include "common/context/slice_router.hpp"
#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// Why a drop path named by a message is not taken, or none when it may be:
// it must be absolute, hold no "." or ".." component, lie directly in a
// folder named ".claude" and be named exactly "<self>-<kind>.md". Pure.
std::optional<std::string> drop_path_problem(std::string_view self_id, std::string_view kind,
                                             std::string_view path);

// Routes a dropped commune's body (as read, tags and all) into the Self's
// slices with the label "commune-inbound".
RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body,
                                        std::string_view source);

// The whole handling of one announced drop, logged with "[FILE-DROP]".
// Continue, or BreakLoop once a signoff written during this generation has
// run the final session. A path outside the rule, or one that lstat does
// not show as a regular file, is logged as rejected and left untouched. A
// commune rewritten during its turn is handled once more with its new
// text; a signoff rewritten meanwhile is kept.
FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind,
                                  std::string_view path);

}  // namespace tamsel::wrapper
