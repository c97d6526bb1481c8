#include "tamsel/listener_rearm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <span>

#include "base/json_strict.hpp"
#include "cli/command_tree.hpp"
#include "cli/command_words.hpp"
#include "cli/shell_line.hpp"
#include "cli/shell_runners.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

namespace {

// A word that starts this program: the file tamsel, or the variable that
// holds its path as the hooks' commands write it.
bool names_program(std::string_view word) {
  if (word == "$TAMSEL" || word == "${TAMSEL}") return true;
  return cli::command_name(word) == cli::kProgramName;
}

// How deep a shell's command string is read for one of its own
// (`bash -c 'sh -c "..."'`).
constexpr int kShellDepth = 4;

// A simple command of a shell line that runs `tamsel poll` for `id`, the id
// read in its own place wherever the options stand; the command line that
// a shell runs (`bash -c '...'`, `bash -s <<< '...'`) is read as a line of
// its own by the same rules.
bool runs_listener_of(const cli::ShellCommand& command, std::string_view id,
                      int depth = kShellDepth) {
  const cli::ShellWords& words = command.words;
  auto at = cli::command_word(words);
  if (!at) return false;
  if (names_program(words[*at])) {
    auto read = cli::read_command_words(std::span<const std::string>(words).subspan(*at + 1));
    return read && read->command == "poll" && !read->positionals.empty() &&
           read->positionals[0] == id;
  }
  if (depth == 0) return false;
  auto inner = cli::shell_script(command, *at);
  if (!inner) return false;
  for (const cli::ShellCommand& runs : cli::read_shell_line(*inner)) {
    if (runs_listener_of(runs, id, depth - 1)) return true;
  }
  return false;
}

}  // namespace

bool listener_task_running(const json::Json& record, std::string_view id) {
  if (!record.is_object() || !record.contains("background_tasks")) return false;
  const json::Json& tasks = record["background_tasks"];
  if (!tasks.is_array()) return false;
  for (const json::Json& task : tasks) {
    if (!task.is_object() || !task.contains("command") || !task["command"].is_string()) continue;
    if (task.contains("status") && task["status"] != "running") continue;
    for (const cli::ShellCommand& command :
         cli::read_shell_line(task["command"].get<std::string>())) {
      if (runs_listener_of(command, id)) return true;
    }
  }
  return false;
}

std::string live_listener_command(std::string_view id) {
  return fmt::format("\"$TAMSEL\" poll {} listen --live", id);
}

std::string rearm_line(std::string_view id) {
  return fmt::format(
      "<tamsel-rearm id=\"{0}\">The listener of \"{0}\" is down, so messages to you wait "
      "unseen. Arm it again now with the Monitor tool: description \u00ab vmr event \u00bb, "
      "timeout_ms {1}, command {2}</tamsel-rearm>",
      id, kMonitorLongestMs, live_listener_command(id));
}

std::string rearm_on_expiry_line(std::string_view id) {
  return fmt::format(
      "Your listener runs under a Monitor that expires: whenever a notice says the "
      "\u00ab vmr event \u00bb monitor expired or ended, arm it again with the Monitor tool "
      "(description \u00ab vmr event \u00bb, timeout_ms {0}, command {1}); that is no run of "
      "/vmr:live.\n",
      kMonitorLongestMs, live_listener_command(id));
}

bool self_listener_alive(std::string_view id) {
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return false;
  auto dir = perch_dir(*parsed);
  return dir && listener_alive(*dir);
}

std::optional<SessionSelf> live_hook_self(const std::optional<std::string>& session_id) {
  auto self = self_for_hook_session(session_id);
  if (!self || self->info.state != PerchState::Live) return std::nullopt;
  return self;
}

bool listener_down(const SessionSelf& self) {
  // The record as the lookup read it names the listener.
  const std::uint32_t* pid = self.info.pid.as_number();
  return !pid || !platform::is_recorded_process_alive(recorded_listener(self.dir, *pid));
}

}  // namespace tamsel
