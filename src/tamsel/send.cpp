#include "tamsel/send.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/messaging/chunk.hpp"
#include "common/messaging/deliver.hpp"
#include "base/files.hpp"
#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/perch/agent_id.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// How often ring looks at the spool between waits on its listener.
constexpr std::chrono::milliseconds kRingStep{100};

// An id that may be left out, parsed when given.
Result<std::optional<AgentId>> parse_if_given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = AgentId::parse(*text);
  if (!id) return std::unexpected(id.error());
  return std::optional<AgentId>(std::move(*id));
}

// The longest body a command takes: what a frame can carry at most.
constexpr std::size_t kLongestBody = kMaxFramePayload;

enum class BodyFault { Unreadable, TooLarge };

// Standard input whole, or the fault: more than a frame takes is refused
// after one byte past the limit, never read to its end.
std::expected<std::string, BodyFault> read_body() {
  std::string body;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    if (body.size() + n > kLongestBody) return std::unexpected(BodyFault::TooLarge);
    body.append(buffer, n);
  }
  if (std::ferror(stdin)) return std::unexpected(BodyFault::Unreadable);
  return body;
}

template <class Command, class Run>
int with_body(const Command& command, Run run) {
  auto body = read_body();
  if (!body && body.error() == BodyFault::TooLarge) {
    return refuse(fmt::format("INVALID_BODY: the message is longer than 16 MiB ({} bytes)", kLongestBody));
  }
  if (!body) return refuse("INVALID_BODY: standard input could not be read");
  if (!utf8::is_valid(*body)) return refuse("INVALID_BODY: the message is not valid UTF-8");
  return run(command, *body);
}

int report_failure(std::string_view target, const Error& error) {
  return refuse(fmt::format("SEND_FAILED: {}: the message was neither delivered nor queued: {}",
                            target, error.message));
}

// The answer, with what to settle once it is printed: the connection it
// came on, or its spool row and the claim on the perch it was taken under.
struct Answer {
  std::string body;
  std::optional<Incoming> incoming;
  std::int64_t row = 0;
  std::optional<FileLock> claim;
};

// The first message in the spool of `perch` from `sender`, taken as the
// perch's other consumers take theirs (waiting.hpp); none while one of them
// holds the perch.
std::optional<Answer> take_spooled_from(const std::filesystem::path& perch,
                                        std::string_view sender) {
  auto claim = claim_perch(perch, kClaimPatience);
  if (claim && !*claim) return std::nullopt;
  auto rows = peek_all_at(perch);
  if (!rows) return std::nullopt;
  for (SpoolRow& row : *rows) {
    if (row.from_id != sender) continue;
    Answer answer{std::move(row.body), std::nullopt, row.id, std::nullopt};
    if (claim) answer.claim = std::move(**claim);
    return answer;
  }
  return std::nullopt;
}

// The registration of another live process's listener under `id`, which
// ring puts back once it is done.
std::optional<Registration> live_registration(const AgentId& id,
                                              const std::filesystem::path& perch_root) {
  auto row = lookup_agent(id, perch_root);
  if (!row || row->pid == platform::current_pid() || !platform::is_process_alive(row->pid)) {
    return std::nullopt;
  }
  return row;
}

// Waits on `listener` and the spool of `perch` for a message from `target`
// and gives its body; other messages go into the spool for the perch's own
// listener, or back to their senders when the spool does not take them.
std::optional<Answer> await_answer(Listener& listener, const std::filesystem::path& perch,
                                   std::string_view target, Clock::time_point deadline) {
  while (Clock::now() < deadline && !platform::stop_requested()) {
    if (auto answer = take_spooled_from(perch, target)) return answer;
    auto incoming = listener.blocking_until(std::min(deadline, Clock::now() + kRingStep));
    if (!incoming) continue;
    Message message = parse_payload(incoming->payload());
    if (message.from == target) return Answer{std::move(message.body), std::move(incoming), 0};
    if (spool_message_at(perch, message.from, message.body)) incoming->acknowledge();
  }
  return take_spooled_from(perch, target);
}

int send_message(const cli::Send& command, std::string_view body) {
  const auto from_id = parse_if_given(command.from);
  if (!from_id) return refuse(from_id.error());
  const auto reply_to = parse_if_given(command.reply_to);
  if (!reply_to) return refuse(reply_to.error());
  const auto named = AgentId::parse(command.target);
  if (!named) return refuse(named.error());
  AgentId target = *named;
  std::string from = command.from.value_or("");
  if (*reply_to) {
    // `send --reply-to <SENDER> <OWN_ID>`: the one positional is the replier.
    if (command.from) {
      return refuse("SEND_INVALID: --reply-to takes the replying agent's own id as the only "
                    "positional: send --reply-to <SENDER> <OWN_ID>");
    }
    from = command.target;
    target = **reply_to;
  }
  if (command.deferred) {
    if (auto r = spool_message_deferred(target, from, body); !r) {
      return report_failure(target, Error{r.error().message});
    }
    return 0;
  }
  if (auto r = deliver_message(target, from, body); !r) return report_failure(target, r.error());
  return 0;
}

}  // namespace

int ring_message(const cli::Ring& command, std::string_view body, std::chrono::milliseconds wait) {
  const auto from_id = command.from ? AgentId::parse(*command.from) : std::unexpected(Error{});
  if (command.from && !from_id) return refuse(from_id.error());
  const auto target_id = AgentId::parse(command.target);
  if (!target_id) return refuse(target_id.error());
  if (!command.from) {
    return refuse("RING_INVALID: ring needs FROM, the agent the answer comes back to: "
                  "ring <TARGET> <FROM>");
  }
  const std::string& from = from_id->str();
  const std::string& target = target_id->str();
  auto perch = resolve_perch_root(*from_id);
  auto target_perch = resolve_perch_root(*target_id);
  if (!perch || !target_perch) return refuse((perch ? target_perch : perch).error().message);
  const auto perch_root = tamselery_dir();
  platform::catch_stop_signals();

  const auto previous = live_registration(*from_id, perch_root);
  std::optional<Answer> answer;
  {
    // No record to mark: the perch's own listener, if any, still runs.
    auto listener = Listener::bind_at(*from_id, kRingStep, ListenerPlaces{perch_root, {}});
    if (!listener) return refuse(listener.error().message);
    if (auto r = deliver_message_at(*target_id, from, body, perch_root, *target_perch); !r) {
      return report_failure(target, r.error());
    }
    answer = await_answer(*listener, *perch, target, Clock::now() + wait);
  }
  // Whole, as its listener wrote it: a row that differs in anything, its
  // start included, is one that the listener puts back itself.
  if (previous && !lookup_agent(*from_id, perch_root) &&
      platform::is_process_alive(previous->pid)) {
    (void)put_registration(*from_id, *previous, perch_root);
  }
  if (!answer && platform::stop_requested()) {
    // Interrupted is not timed out: the caller learns which, and the status
    // says so as a shell's would (128 + the signal).
    const int signal = platform::stop_signal();
    (void)refuse(fmt::format("RING_INTERRUPTED: no answer from {}: ring was interrupted by {}",
                             target, platform::stop_signal_name(signal)));
    return 128 + signal;
  }
  if (!answer) {
    const auto ms = wait.count();
    return refuse(fmt::format("RING_TIMEOUT: no answer from {} within {}", target,
                              ms % 1000 ? fmt::format("{}ms", ms) : fmt::format("{}s", ms / 1000)));
  }
  if (auto line = assemble_event_line(target, answer->body, false)) {
    line->push_back('\n');
    if (!write_all(STDOUT_FILENO, *line)) return 1;  // the answer stays with its sender
  }
  if (answer->incoming) answer->incoming->acknowledge();
  const std::int64_t row[] = {answer->row};
  if (answer->row != 0) (void)mark_delivered_at(*perch, row);
  return 0;
}

int run_send(const cli::Send& command) { return with_body(command, send_message); }

int run_ring(const cli::Ring& command) {
  return with_body(command, [](const cli::Ring& c, std::string_view body) {
    return ring_message(c, body, kRingWait);
  });
}

int run_reply(const cli::Reply& command) {
  cli::Send send;
  if (command.my_id) {
    send.target = *command.my_id;
    send.reply_to = command.sender;
  } else {
    send.target = command.sender;
  }
  return with_body(send, send_message);
}

}  // namespace tamsel
