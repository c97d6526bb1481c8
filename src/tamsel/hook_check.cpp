#include "tamsel/hook_check.hpp"

#include <cstdio>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/session_perch.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "common/perch/worker_perch.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> perch_of_caller(std::string_view input) {
  auto record = read_hook_record(input, {"session_id", "agent_id"});
  if (!record) return std::nullopt;
  auto self = perch_for_hook_session((*record)[0]);
  if (!self) return std::nullopt;
  const auto& agent = (*record)[1];
  if (agent && !agent->empty()) return find_worker_of_agent(*self, *agent);
  auto dir = perch_dir(*self);
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

void hook_check(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  auto perch = perch_of_caller(input);
  if (!perch || !has_messages_at(*perch)) return;
  // The marker goes first: a message that lands meanwhile sets it again.
  clear_has_messages_at(*perch);
  // What another consumer (a hook of a parallel tool call, the listener)
  // holds is being handed out by it; a take that waits past the patience
  // leaves the rest to the next call.
  Waiting waiting = take_waiting(*perch, true);
  if (waiting.busy) {
    set_has_messages_at(*perch);
    return;
  }
  if (waiting.claim_error) {
    std::fprintf(stderr, "[tamsel] messages taken without a claim may come twice: %s\n",
                 waiting.claim_error->c_str());
  }
  for (const std::string& name : waiting.skipped) {
    std::fprintf(stderr, "[tamsel] passed over inbox entry %s: not a regular file\n", name.c_str());
  }
  if (waiting.spool_error) {
    std::fprintf(stderr, "[tamsel] the spool of %s cannot be read: %s\n", perch->c_str(),
                 waiting.spool_error->c_str());
  }
  if (waiting.messages.empty()) return;
  std::vector<HookMessage> messages;
  for (const WaitingMessage& waiting_message : waiting.messages) {
    messages.push_back({waiting_message.message.from, waiting_message.message.body});
  }
  if (!write_stdout_line(hook_reply_line("PreToolUse", format_tamsel_messages(messages)))) {
    // Nobody read them: they wait for the next call.
    set_has_messages_at(*perch);
    return;
  }
  if (auto settled = settle(waiting, waiting.messages); !settled) {
    std::fprintf(stderr, "[tamsel] delivered messages may come again: %s\n",
                 settled.error().message.c_str());
  }
}

int run_hook_check(const cli::HookCheck&) {
  hook_check(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
