#include "tamsel/plugin_session_start.hpp"

#include "common/claude/claude_paths.hpp"
#include "common/claude/env_file.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"
#include "tamsel/auto_pick.hpp"
#include "tamsel/reorientation.hpp"
#include "tamsel/session_resume.hpp"
#include "tamsel/settings_mirror.hpp"
#include "tamsel/version_trampoline.hpp"

namespace tamsel {
namespace {

// The new session id, when the input has a usable one. An id that could
// not stand in an export line or a cache line is taken for none at all.
std::optional<std::string> new_session_id(std::string_view input) {
  if (input.empty()) return std::nullopt;
  auto id = hook_string(input, "session_id");
  if (!id || !is_plain_session_id(*id)) return std::nullopt;
  return id;
}

using Attached = std::optional<AgentId>;

std::optional<std::string> prior_session_of(std::string_view input, const Attached& attached) {
  if (!new_session_id(input) || !attached) return std::nullopt;
  auto path = info_file(*attached);
  if (!path) return std::nullopt;
  auto info = read_info_json(*path);
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

// find_perch_by_session, with the perch of this Claude Code process in hand.
void refresh_with(std::string_view input, const Attached& attached) {
  auto id = new_session_id(input);
  if (!id || find_perch_holding_session(*id) || !attached) return;
  (void)patch_session_id(*attached, *id);
}

// Step 1: the TAMSEL and LIVE lines; true when the file took them.
bool write_env_vars() {
  auto exe = platform::current_executable();
  if (!exe) return false;
  auto lines = tamsel_live_lines(to_forward_slash(*exe));
  auto file = env_file_path();
  if (!lines || !file) return false;
  return append_to_env_file(*file, *lines);
}

// Step 3: the TAMSEL_SESSION_ID line.
void write_session_id(std::string_view input) {
  auto id = new_session_id(input);
  auto file = env_file_path();
  if (!id || !file) return;
  if (auto line = export_line("TAMSEL_SESSION_ID", *id)) (void)append_to_env_file(*file, *line);
}

}  // namespace

void plugin_session_start(std::string_view input) {
  write_session_id(input);
  // The perch of this Claude Code process, looked up once for the steps
  // that ask after it: no step changes which perch that is.
  const Attached attached = find_perch_by_parent_pid();
  auto prior = prior_session_of(input, attached);
  refresh_with(input, attached);
  version_trampoline();
  sync_settings_json();
  if (inject_reorientation_if_needed(input, prior)) return;
  auto offer = auto_pick_offer(input, attached.has_value());
  std::string resume = resume_output(input);
  if (!offer) {
    if (!resume.empty()) (void)write_stdout_text(resume);
    return;
  }
  // Claude Code reads a reply only when it is all that stdout holds: the
  // blocks of session resume join the offer's context.
  if (!resume.empty()) offer->append("\n").append(resume);
  (void)write_stdout_line(hook_reply_line("SessionStart", *offer));
}

int run_plugin_session_start(const cli::PluginSessionStart&) {
  (void)write_env_vars();
  plugin_session_start(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
