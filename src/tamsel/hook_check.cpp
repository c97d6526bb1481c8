/*
 * Backs the PreToolUse hook. caller_of reads session_id and agent_id from the hook record and
 * finds the session's Self, or the worker perch of a named subagent. hook_check then hands out
 * that perch's waiting messages as one reply line on standard output.
 */
#include "tamsel/hook_check.hpp"

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/worker_perch.hpp"
#include "tamsel/hook_handout.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// The perch of the calling session (or of its subagent), and the session.
struct Caller {
  fs::path perch;
  std::string session;
};

std::optional<Caller> caller_of(std::string_view input) {
  auto record = read_hook_record(input, {"session_id", "agent_id"});
  if (!record) return std::nullopt;
  auto self = self_for_hook_session((*record)[0]);
  if (!self) return std::nullopt;
  const std::string session = (*record)[0].value_or("");
  const auto& agent = (*record)[1];
  // A subagent whose worker cannot be found gives nothing rather than falling back to the parent's
  // perch.
  if (agent && !agent->empty()) {
    auto worker = find_worker_of_agent(self->id.str(), *agent);
    if (!worker) return std::nullopt;
    return Caller{*worker, session};
  }
  return Caller{std::move(self->dir), session};
}

}  // namespace

void hook_check(std::string_view input) {
  // The hook does nothing while TAMSEL_ECHO_COMMUNE is usable in the environment.
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  auto caller = caller_of(input);
  if (!caller) return;
  (void)hand_out_waiting(caller->perch, caller->session, [](const std::string& text) {
    return write_stdout_line(hook_reply_line("PreToolUse", text));
  });
}

int run_hook_check(const cli::HookCheck&) {
  hook_check(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
