/*
 * Gives a Claude Code subagent a worker perch under the Self perch of its session and tells it its
 * id, and soft-stops that perch when the subagent ends. Both entry points read the hook record
 * from standard input and return 0 on every path; any lookup that finds nothing ends the hook
 * silently. The stop entry also receives the session's own Stop event, which it passes to
 * hook_stop with the raw input instead of treating it as a subagent.
 */
#include "tamsel/hook_subagent_start.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/worker_perch.hpp"
#include "tamsel/stop_reminder.hpp"

namespace tamsel {
namespace {

// The three fields in the order their names are asked of read_hook_record; any of them may be
// absent.
struct SubagentRecord {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> event;
};

std::optional<SubagentRecord> read_subagent_record(std::string_view input) {
  auto record = read_hook_record(input, {"session_id", "agent_id", "hook_event_name"});
  if (!record) return std::nullopt;
  return SubagentRecord{std::move((*record)[0]), std::move((*record)[1]), std::move((*record)[2])};
}

// An empty string counts as absent, so an empty session_id or agent_id reaches the worker lookups
// as none rather than as an empty id.
std::optional<std::string_view> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// What the subagent is told: the tamsel-working-perch block.
std::string working_perch_context(std::string_view worker_id, std::string_view parent_id) {
  return fmt::format(
      "<tamsel-working-perch id=\"{0}\" parent=\"{1}\">\n"
      "You run as the working perch \"{0}\" of {1}. Messages sent to {0} reach you before your "
      "next tool use; send as yourself with $TAMSEL send <target> {0}.\n"
      "</tamsel-working-perch>",
      worker_id, parent_id);
}

// With the hook record in hand: the worker's id when a perch was made. The
// SubagentStart reply goes to standard output.
std::optional<std::string> subagent_start(std::string_view input) {
  // Checked before the record is read, so an echo commune's run makes no perch at all.
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return std::nullopt;
  auto record = read_subagent_record(input);
  if (!record) return std::nullopt;
  auto parent = perch_for_hook_session(record->session_id);
  if (!parent) return std::nullopt;
  // The worker perch hangs under the session's Self perch, and the agent id recorded here is what
  // find_worker_of_agent later matches on stop.
  auto worker = spawn_worker_perch(*parent, non_empty(record->session_id),
                                   non_empty(record->agent_id));
  if (!worker) return std::nullopt;
  (void)write_stdout_line(hook_reply_line("SubagentStart", working_perch_context(*worker, *parent)));
  return worker;
}

void subagent_stop(const SubagentRecord& record) {
  // Without an agent id no worker can be matched, so nothing is stopped.
  if (usable_env("TAMSEL_ECHO_COMMUNE") || !non_empty(record.agent_id)) return;
  auto parent = perch_for_hook_session(record.session_id);
  if (!parent) return;
  if (auto worker = find_worker_of_agent(*parent, *record.agent_id)) soft_stop_perch(*worker);
}

}  // namespace

int run_hook_subagent_start(const cli::HookSubagentStart&) {
  (void)subagent_start(read_hook_stdin());
  return 0;
}

int run_hook_subagent_stop(const cli::HookSubagentStop&) {
  // The same command serves the turn's end (Stop) and a subagent's.
  const std::string input = read_hook_stdin();
  auto record = read_subagent_record(input);
  if (!record) return 0;
  // An absent hook_event_name compares unequal to "Stop", so such a record is handled as a
  // subagent's stop.
  if (record->event == "Stop") {
    hook_stop(input, record->session_id);
  } else {
    subagent_stop(*record);
  }
  return 0;
}

}  // namespace tamsel
