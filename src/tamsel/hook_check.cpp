#include "tamsel/hook_check.hpp"

#include <algorithm>
#include <cstdio>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/session_perch.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "common/perch/worker_perch.hpp"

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
  auto self = perch_for_hook_session((*record)[0]);
  if (!self) return std::nullopt;
  const std::string session = (*record)[0].value_or("");
  const auto& agent = (*record)[1];
  if (agent && !agent->empty()) {
    auto worker = find_worker_of_agent(*self, *agent);
    if (!worker) return std::nullopt;
    return Caller{*worker, session};
  }
  auto dir = perch_dir(*self);
  if (!dir) return std::nullopt;
  return Caller{*dir, session};
}

// What one call takes: what can fit in one reply, and the message after it.
// An escaped item is never shorter than its sender and body, so the take
// holds every message that fits.
WaitingLimits one_reply() {
  return {.after = 0, .messages = most_tamsel_messages_in_a_block(), .bytes = kHookBlockLimit};
}

// One reply: the messages it shows whole, from the first, or one part of
// the first.
struct Reply {
  std::string text;
  std::size_t settled = 0;       // messages shown whole, or in their last part
  std::optional<HookPart> part;  // a part that is not the last: how far it went
};

// The longest run of whole messages that fits, banner and all, so that
// nothing is cut; the first message in parts when it alone does not fit, or
// the next part of the one `going_on` names.
Reply compose(const Waiting& waiting, const std::vector<HookMessage>& messages,
              const std::optional<HookPart>& going_on, const std::string& session) {
  if (!going_on) {
    const std::size_t whole = tamsel_messages_that_fit(messages);
    if (whole > 0) {
      const std::vector<HookMessage> shown(messages.begin(),
                                           messages.begin() + static_cast<std::ptrdiff_t>(whole));
      return {format_tamsel_messages(shown), whole, {}};
    }
  }
  const std::vector<std::size_t> starts = tamsel_message_parts(messages.front());
  // A record that no part begins at starts the message afresh.
  const auto at = going_on ? std::find(starts.begin(), starts.end(), going_on->sent) : starts.end();
  const std::size_t index = at == starts.end() ? 0 : static_cast<std::size_t>(at - starts.begin());
  Reply reply{format_tamsel_message_part(messages.front(), starts, index), 0, {}};
  if (index + 1 == starts.size()) {
    reply.settled = 1;
  } else {
    reply.text += tamsel_message_part_notice(index, starts.size());
    reply.part = HookPart{key_of(waiting.messages.front()), starts[index + 1],
                          messages.front().body.size(), hook_part_session(session)};
  }
  return reply;
}

// True when `poll` shows every message the reply leaves: none of them is
// for the hooks alone, nor is any beyond the take.
bool poll_shows_the_rest(Waiting& waiting, std::size_t settled) {
  const auto left = std::span(waiting.messages).subspan(settled);
  if (std::any_of(left.begin(), left.end(), [](const WaitingMessage& m) { return m.deferred; })) {
    return false;
  }
  if (!waiting.more) return true;
  if (!waiting.spool) return false;
  auto deferred = any_deferred_after(*waiting.spool, waiting.last);
  return deferred && !*deferred;
}

void report(const Waiting& waiting, const fs::path& perch) {
  if (waiting.claim_error) {
    std::fprintf(stderr, "[tamsel] messages taken without a claim may come twice: %s\n",
                 waiting.claim_error->c_str());
  }
  for (const std::string& name : waiting.skipped) {
    std::fprintf(stderr, "[tamsel] passed over inbox entry %s: not a regular file\n", name.c_str());
  }
  if (waiting.spool_error) {
    std::fprintf(stderr, "[tamsel] the spool of %s cannot be read: %s\n", perch.c_str(),
                 waiting.spool_error->c_str());
  }
}

// The message in parts is the one the record names while it waits: its key
// and its length, to the session that has seen its parts so far. One that
// waits no more, or another message of its key, is done with; a new session
// has seen none of its parts, and is shown them from the first. When the
// message could not be read this time, nothing is: the record stays for the
// next call. False then.
bool settle_the_record(std::optional<HookPart>& part, const Waiting& waiting,
                       const fs::path& perch) {
  if (!part) return true;
  const bool taken = !waiting.messages.empty() && key_of(waiting.messages.front()) == part->message;
  if (taken && waiting.messages.front().message.body.size() == part->size) return true;
  if (!taken && !waiting.first_gone) return false;
  drop_hook_part(perch);
  part.reset();
  return true;
}

}  // namespace

void hook_check(std::string_view input) {
  if (usable_env("TAMSEL_ECHO_COMMUNE")) return;
  auto caller = caller_of(input);
  if (!caller || !has_messages_at(caller->perch)) return;
  const fs::path& perch = caller->perch;
  // The marker goes first: a message that lands meanwhile sets it again.
  clear_has_messages_at(perch);
  // What another consumer (a hook of a parallel tool call, the listener)
  // holds is being handed out by it; a take that waits past the patience
  // leaves the rest to the next call.
  Waiting waiting = claim_waiting(perch);
  if (waiting.busy) {
    set_has_messages_at(perch);
    return;
  }
  // Read under the claim: the hook of a parallel tool call goes on from the
  // part this one shows. The message in parts comes first while it waits.
  std::optional<HookPart> part = read_hook_part(perch);
  if (part && part->session != hook_part_session(caller->session)) {
    drop_hook_part(perch);
    part.reset();
  }
  take_claimed(waiting, perch, true, one_reply(),
               part ? std::optional(part->message) : std::nullopt);
  report(waiting, perch);
  if (!settle_the_record(part, waiting, perch)) {
    set_has_messages_at(perch);
    return;
  }
  if (waiting.messages.empty()) return;
  std::vector<HookMessage> messages;
  for (const WaitingMessage& waiting_message : waiting.messages) {
    messages.push_back({waiting_message.message.from, waiting_message.message.body});
  }
  Reply reply = compose(waiting, messages, part, caller->session);
  // What the reply does not show whole waits for the next call, or for the
  // listener or `poll`, as the notice says.
  const bool leaves = reply.settled < messages.size() || waiting.more;
  if (leaves && !reply.part) {
    reply.text += tamsel_messages_left_notice(poll_shows_the_rest(waiting, reply.settled));
  }
  if (leaves) set_has_messages_at(perch);
  if (!write_stdout_line(hook_reply_line("PreToolUse", reply.text))) {
    // Nobody read them: they wait for the next call.
    set_has_messages_at(perch);
    return;
  }
  if (reply.part) {
    if (auto kept = keep_hook_part(perch, *reply.part); !kept) {
      std::fprintf(stderr, "[tamsel] the part shown of a long message may come again: %s\n",
                   kept.error().message.c_str());
    }
  }
  const auto shown = std::span(waiting.messages).first(reply.settled);
  if (auto settled = settle(waiting, shown); !settled) {
    std::fprintf(stderr, "[tamsel] delivered messages may come again: %s\n",
                 settled.error().message.c_str());
  }
  // Its last part is out and the message settled.
  if (part && !reply.part) drop_hook_part(perch);
}

int run_hook_check(const cli::HookCheck&) {
  hook_check(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
