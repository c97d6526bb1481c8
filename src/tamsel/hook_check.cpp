#include "tamsel/hook_check.hpp"

#include "common/base/env.hpp"
#include "common/messaging/frame.hpp"
#include "common/claude/hook_input.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/session_perch.hpp"
#include "common/messaging/spool.hpp"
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

std::vector<HookMessage> take_waiting_messages(const fs::path& perch) {
  std::vector<HookMessage> messages;
  if (!has_messages_at(perch)) return messages;
  clear_has_messages_at(perch);
  for (const std::string& text : drain_inbox_at(perch)) {
    Message message = parse_payload(text);
    messages.push_back({std::move(message.from), std::move(message.body)});
  }
  if (auto rows = drain_all_at(perch)) {
    for (const std::string& text : *rows) {
      Message message = split_reply_to(text);
      messages.push_back({std::move(message.from), std::move(message.body)});
    }
  }
  return messages;
}

void hook_check(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  auto perch = perch_of_caller(input);
  if (!perch) return;
  auto messages = take_waiting_messages(*perch);
  if (messages.empty()) return;
  if (write_stdout_line(hook_reply_line("PreToolUse", format_tamsel_messages(messages)))) return;
  // Nobody read them: they wait for the next call.
  for (const auto& message : messages) (void)spool_message_at(*perch, message.from, message.body);
}

int run_hook_check(const cli::HookCheck&) {
  hook_check(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
