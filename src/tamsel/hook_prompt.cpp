#include "tamsel/hook_prompt.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/perch_path.hpp"
#include "common/tracked/repo_name.hpp"
#include "common/perch/session_perch.hpp"
#include "common/tracked/settings.hpp"
#include "common/tracked/sync.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/perch/types.hpp"
#include "tamsel/listener_rearm.hpp"

namespace tamsel {
namespace {

// A worktree that a pull can work in; a missing one would only count as a
// failed sync.
bool is_worktree(const Result<std::filesystem::path>& dir) {
  std::error_code ec;
  return dir && std::filesystem::exists(*dir / ".git", ec);
}

}  // namespace

bool hook_prompt(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return false;
  if (!sync_may_run(read_sync_settings())) return false;
  auto record = read_hook_record(input, {"session_id"});
  auto self = perch_for_hook_session(record ? (*record)[0] : std::nullopt);
  if (!self) return false;
  auto path = info_file(*self);
  if (!path) return false;
  auto info = read_info_json(*path);
  if (!info || info->state != PerchState::Live || !is_worktree(agent_worktree_path(*self))) {
    return false;
  }
  std::optional<std::string> project = resolve_self_project_name_via_info_cwd(*self);
  if (project && !is_worktree(project_worktree_path(*project))) project.reset();
  return spawn_sync_pull_async(*self, project);
}

bool rearm_at_prompt(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE") || usable_env("TAMSEL_SKIP_RESUME")) return false;
  auto self = live_self_without_listener(input);
  return self && write_stdout_line(hook_reply_line("UserPromptSubmit", rearm_line(self->str())));
}

int run_hook_prompt(const cli::HookPrompt&) {
  const std::string input = read_hook_stdin();
  (void)rearm_at_prompt(input);
  (void)hook_prompt(input);
  return 0;
}

}  // namespace tamsel
