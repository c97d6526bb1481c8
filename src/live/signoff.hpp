#pragma once
// The signoff of a Self: its psyche's generation ends with a final commune,
// and the Self's listener stops. With a reachable psyche (its nested perch
// has `ready`) the psyche gets the init_signoff envelope like any message,
// the final commune goes into the Self's two context slices as a direct
// write, the commune cursor moves, sessions.log gets a signoff row for the
// psyche's session and the Self's orphaned workers are swept. Then, in
// every case, the process recorded in the Self's flat perch is ended and the
// perch soft-stopped (offline, record and spool kept).
//
// Every failure on the way is reported on stderr and absorbed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "base/error.hpp"
#include "common/context/slice_router.hpp"
#include "common/messaging/listener_end.hpp"
#include "common/perch/agent_id.hpp"
#include "live/wrapper/handoff_state.hpp"

namespace tamsel {

struct SignoffOutcome {
  bool signed_off = true;
  bool has_psyche = false;
  std::optional<ListenerLeft> listener_left;  // a listener of the Self that would not end
  friend bool operator==(const SignoffOutcome&, const SignoffOutcome&) = default;
};

struct SignoffOptions {
  wrapper::RetryPlan wrapper_wait{};  // for the psyche's session uuid
};

// "written", "skipped(no-slice)", "skipped(no-project-name)", "io-error(<text>)".
std::string slice_state_label(const SliceWriteState& state);

// Routes the final commune into the Self's slices as a direct write with
// the verb "signoff" and logs both outcomes with the "[FILE-DROP]" tag.
RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message);

// The psyche's half: nothing unless the psyche's ready marker exists; then
// the envelope, the route of `message` (when given), the cursor, the signoff
// row and the worker sweep. True when the psyche was reachable.
bool sign_off_psyche(const AgentId& self_id, const std::optional<std::string>& message,
                     const SignoffOptions& options = {});

// The Self's half: ends every listener of the Self (never another process
// that has taken a recorded id, nor this process, its group, or pid 0 and
// 1) and soft-stops the perch once none runs. The listener that still runs,
// when one does: its perch stays up.
std::optional<ListenerLeft> stop_self_perch(const AgentId& self_id);
// The same for each of `ids` at once, one look at the processes for all of
// them in each round: for each, in their order, the listener that still
// runs, or why the perch could not be stopped at all (pid 0: a link stands
// in its place).
std::vector<std::optional<ListenerLeft>> stop_self_perches(std::span<const AgentId> ids);

// The line that names a listener of `id` that still runs:
// "STOP_FAILED:<id> listener <pid> still runs (<why>)", or with no pid
// "STOP_FAILED:<id> (<why>)".
std::string listener_left_line(const AgentId& id, const ListenerLeft& left);

// Both halves (the psyche's only with `has_psyche`). Fails only for an id
// outside the id rule ("INVALID_ID:<id>"), before anything is touched.
Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                      const std::optional<std::string>& message,
                                      const SignoffOptions& options = {});

// The HAS_PSYCHE word: absent, "true", "yes", "1" give true; "false",
// "no", "0" give false (any letter case); anything else is refused with
// "INVALID_HAS_PSYCHE:<word> (expected true or false)".
Result<bool> parse_has_psyche(const std::optional<std::string>& word);

// The command handlers: `live signoff <ID> [HAS_PSYCHE] -m <MESSAGE>` and
// the older `signoff` / `stash <ID> [HAS_PSYCHE]` without a message. Print
// "SIGNED_OFF:<id> psyche=<yes|no>" and exit 0; a refused id or word exits 1
// with its error line on stderr, and so does a listener that would not end,
// after the SIGNED_OFF line (the psyche's half is done).
int run_live_signoff(const cli::live::Signoff& command);
int run_signoff_command(std::string_view id, const std::optional<std::string>& has_psyche,
                        const std::optional<std::string>& message);

}  // namespace tamsel
