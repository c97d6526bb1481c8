#include "tamsel/hook_prompt.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/tracked/repo_name.hpp"
#include "common/tracked/settings.hpp"
#include "common/tracked/sync.hpp"
#include "common/tracked/tracked_paths.hpp"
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
  auto record = read_hook_record(input, {"session_id"});
  auto self = live_hook_self(record ? (*record)[0] : std::nullopt);
  // A session that is no live agent's, the common case, ends here.
  if (!self) return false;
  // A psyche's session hears no line.
  if (!usable_env("TAMSEL_SKIP_RESUME") && listener_down(*self)) {
    (void)write_stdout_line(hook_reply_line("UserPromptSubmit", rearm_line(self->id.str())));
  }
  if (!sync_may_run(read_sync_settings()) || !is_worktree(agent_worktree_path(self->id))) {
    return false;
  }
  std::optional<std::string> project;
  if (self->info.cwd) project = project_name_from_cwd_path(*self->info.cwd);
  if (project && !is_worktree(project_worktree_path(*project))) project.reset();
  return spawn_sync_pull_async(self->id, project);
}

int run_hook_prompt(const cli::HookPrompt&) {
  (void)hook_prompt(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
