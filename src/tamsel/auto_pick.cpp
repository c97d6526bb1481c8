/*
 * Decides whether a session start gets the auto-pick offer and builds its text. The environment
 * snapshot and the parsed hook record feed the pure gate, together with the perch check the caller
 * supplies. Only when every gate passes is the pick spec wrapped in the vmr-live-auto-pick tags.
 */
#include "tamsel/auto_pick.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/claude/hook_input.hpp"
#include "live/pick_spec.hpp"

namespace tamsel {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  // A variable set to the empty string still counts as set; only an absent one gives false.
  auto set = [](const char* name) { return std::getenv(name) != nullptr; };
  return {set("TAMSEL_HANDOFF_CHILD"), set("VMR_TRAMPOLINE_GUARD"), set("TAMSEL_ECHO_COMMUNE"),
          set("TAMSEL_SKIP_RESUME"), set("CLAUDE_CODE_TEAM_NAME")};
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  auto record = read_hook_record(input, {"source", "agent_type"});
  // An unreadable record leaves both fields absent, so the source gate below refuses it.
  if (!record) return {};
  return {std::move((*record)[0]), std::move((*record)[1])};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch) {
  // An absent source also fails this comparison, so only a record whose source is exactly
  // "startup" goes on.
  if (input.source != "startup") return false;
  // Any agent_type that is present, even an empty string, marks an agent or subagent session.
  if (input.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  return !parent_pid_has_active_perch;
}

namespace {

std::string auto_pick_context(std::string_view spec) {
  std::string context = "<vmr-live-auto-pick>\n";
  context.append(spec).append("\n</vmr-live-auto-pick>");
  return context;
}

}  // namespace

// Unlike auto_pick_offer, this hands the tagged context to hook_reply_line under the
// "SessionStart" event name.
std::string auto_pick_reply(std::string_view spec) {
  return hook_reply_line("SessionStart", auto_pick_context(spec));
}


std::optional<std::string> auto_pick_offer(std::string_view input,
                                           bool parent_pid_has_active_perch) {
  const auto env = AutoPickEnvSnapshot::capture();
  const auto source = parse_auto_pick_source_input(input);
  if (!should_emit_auto_pick(env, source, parent_pid_has_active_perch)) return std::nullopt;
  // The compact form replaces what it cannot write, so it always gives a text.
  return auto_pick_context(json::dump_compact(build_spec(std::nullopt)));
}

}  // namespace tamsel
