#pragma once
// The auto-pick offer of a session start: on a fresh session that the user
// started, one SessionStart reply whose context carries the pick spec
// between vmr-live-auto-pick tags, from which the model asks which agent to
// launch. Withheld, without a word on either stream, from sessions that
// continue another, agent and subagent sessions, handoff and version-switch
// successors, an echo commune's model run, scripted sessions, team members,
// and a Claude Code process that already has a perch attached.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// Which of the five variables are set (any value, the empty one included).
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // TAMSEL_HANDOFF_CHILD
  bool trampoline_guard = false;  // VMR_TRAMPOLINE_GUARD
  bool echo_commune = false;      // TAMSEL_ECHO_COMMUNE
  bool skip_resume = false;       // TAMSEL_SKIP_RESUME
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

  // The only place where this step reads the environment.
  static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

// Both absent for any input that does not read as the record.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view input);

// Pure: the six gates, in order.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch);

// The reply line that carries the pick spec between the tags.
std::string auto_pick_reply(std::string_view spec);

// The step, given whether find_perch_by_parent_pid finds a perch for this
// Claude Code process: the snapshot, the input, then, when the gates accept,
// the context of the offer for the pick spec of the current folder. Nothing
// on either stream.
std::optional<std::string> auto_pick_offer(std::string_view input,
                                           bool parent_pid_has_active_perch);

}  // namespace tamsel
