#include "tamsel/poll.hpp"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "cli/child_args.hpp"
#include "common/alarm_cache.hpp"
#include "common/atomic_write.hpp"
#include "common/chunk.hpp"
#include "common/deliver.hpp"
#include "common/drop_file.hpp"
#include "common/frame.hpp"
#include "common/id_validate.hpp"
#include "common/inbox.hpp"
#include "common/listener.hpp"
#include "common/perch_setup.hpp"
#include "common/reexec.hpp"
#include "common/spool.hpp"
#include "platform/process.hpp"
#include "platform/reexec.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Printed { Line, Nothing, Failed };

// Prints one message's event text with its line end, flushed at once.
Printed emit_event_line(const Message& message, bool psyche) {
  std::optional<std::string> text = assemble_event_line(message.from, message.body, psyche);
  if (!text) return Printed::Nothing;
  text->push_back('\n');
  bool ok = std::fwrite(text->data(), 1, text->size(), stdout) == text->size();
  ok = std::fflush(stdout) == 0 && ok;
  return ok ? Printed::Line : Printed::Failed;
}

// One wait of the loop; a time-out beyond what a single wait can take is
// capped rather than wrapped.
std::chrono::milliseconds wait_step(const cli::Poll& poll) {
  constexpr std::uint64_t kLongest = 0x7fffffff;
  return std::chrono::milliseconds(poll.timeout < kLongest ? poll.timeout : kLongest);
}

PerchState state_of(const cli::Poll& poll) {
  if (poll.psyche) return PerchState::Psyche;
  if (poll.live) return PerchState::Live;
  return PerchState::Listener;
}

class ListenLoop {
 public:
  ListenLoop(const cli::Poll& poll, fs::path perch, Listener listener, const PollHooks& hooks)
      : poll_(poll),
        perch_(std::move(perch)),
        listener_(std::move(listener)),
        hooks_(hooks),
        alarms_(AlarmCache::for_listener(poll.id)) {}

  int run() {
    if (poll_.pulse_interval && *poll_.pulse_interval > 0) {
      pulse_after_ = std::chrono::seconds(*poll_.pulse_interval);
      pulse_at_ = Clock::now() + *pulse_after_;
    }
    while (!platform::stop_requested()) {
      if (std::optional<int> handed = hand_over_if_due()) return *handed;
      announce_drop_files();
      if (alarms_) alarms_->drain_due();  // due alarms join the spool, printed next
      if (std::optional<int> done = print_queued()) return *done;
      if (platform::stop_requested()) break;

      Clock::time_point now = Clock::now();
      Clock::time_point base = pulse_at_ ? *pulse_at_ : now + step();
      std::optional<std::int64_t> next_alarm = alarms_ ? alarms_->next_epoch() : std::nullopt;
      std::optional<std::string> payload =
          listener_->blocking_until(compute_loop_deadline(now, base, next_alarm));
      if (payload) {
        if (std::optional<int> done = deliver(parse_payload(*payload))) return *done;
      } else if (pulse_at_ && Clock::now() >= *pulse_at_) {
        std::fputs("PULSE_TRIGGER\n", stdout);
        std::fflush(stdout);
        return 0;
      }
    }
    return 0;
  }

 private:
  std::chrono::milliseconds step() const { return wait_step(poll_); }

  // A message printed: the pulse waits anew, and with --once the listener is
  // done. A message that could not be printed goes back to the spool and the
  // listener stops: nobody reads its output any more.
  std::optional<int> deliver(const Message& message) {
    switch (emit_event_line(message, poll_.psyche)) {
      case Printed::Nothing:
        return std::nullopt;
      case Printed::Failed:
        (void)spool_message_at(perch_, message.from, message.body);
        return 1;
      case Printed::Line:
        if (pulse_after_) pulse_at_ = Clock::now() + *pulse_after_;
        if (poll_.once) return 0;
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Inbox files join the spool first, so both are taken in one order and a
  // one-shot listener leaves what it does not print queued. Deferred rows
  // stay for the hooks.
  std::optional<int> print_queued() {
    for (const std::string& text : drain_inbox_at(perch_)) {
      Message message = parse_payload(text);
      if (!spool_message_at(perch_, message.from, message.body)) {
        if (std::optional<int> done = deliver(message)) return done;
      }
    }
    while (true) {
      std::vector<std::string> rows;
      if (poll_.once) {
        auto row = drain_one_non_deferred_at(perch_);
        if (!row || !*row) return std::nullopt;
        rows.push_back(std::move(**row));
      } else {
        auto all = drain_non_deferred_at(perch_);
        if (!all || all->empty()) return std::nullopt;
        rows = std::move(*all);
      }
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<int> done = deliver(split_reply_to(rows[i]));
        if (!done) continue;
        for (std::size_t j = i + 1; *done != 0 && j < rows.size(); ++j) {
          Message rest = split_reply_to(rows[j]);
          (void)spool_message_at(perch_, rest.from, rest.body);
        }
        return done;
      }
      if (!poll_.once) return std::nullopt;
    }
  }

  // A Self's listener tells its psyche about each commune or signoff file
  // that appears in the project's .claude folder.
  void announce_drop_files() {
    if (classify(poll_.id) != PerchKind::Self_) return;
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    if (ec) return;
    for (const DropRecord& drop : dedupe_drops(emitted_, scan_drop_files(base, poll_.id))) {
      deliver_body_anonymous(poll_.id + "-psyche",
                             compose_file_drop_event(drop.kind, drop.path, poll_.id));
    }
  }

  std::optional<int> hand_over_if_due() {
    if (!hooks_.successor) return std::nullopt;
    std::optional<fs::path> target = usable_handoff_target(hooks_.successor());
    if (!target) return std::nullopt;
    if (is_under_wrapper()) {
      // The wrapper runs the hand-over; the perch stays exactly as it is.
      listener_->disarm();
      std::fprintf(stderr, "HANDOFF_DEFER:%s\n", poll_.id.c_str());
      return HANDOFF_DEFER_EXIT_CODE;
    }
    std::string marker = std::string(HANDOFF_CHILD_ENV) + "=";
    std::vector<std::string> env;
    for (std::string& entry : platform::current_environment()) {
      if (!entry.starts_with(marker)) env.push_back(std::move(entry));
    }
    env.push_back(marker + "1");
    // Released first: the registration goes, connections already queued land
    // in the spool, and the successor registers anew and drains it.
    listener_.reset();
    Error failed = platform::replace_process(
        *target, cli::poll_handoff_args(poll_), env);
    std::fprintf(stderr, "[tamsel] hand-over failed: %s\n", failed.message.c_str());
    return 1;
  }

  const cli::Poll& poll_;
  fs::path perch_;
  std::optional<Listener> listener_;
  const PollHooks& hooks_;
  std::set<std::string> emitted_;
  std::optional<Clock::duration> pulse_after_;
  std::optional<Clock::time_point> pulse_at_;
  std::optional<AlarmCache> alarms_;  // a Self's listener fires the Self's alarms
};

}  // namespace

int run_poll(const cli::Poll& poll, const PollHooks& hooks) {
  PerchSetup setup;
  setup.id = poll.id;
  setup.mode = poll.mode;
  setup.parent = poll.parent;
  setup.state = state_of(poll);
  setup.pid = PidValue::number(platform::current_pid());
  setup.session_id = poll.session_id ? *poll.session_id : fallback_session_id();
  if (poll.live && !poll.psyche) {
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    if (!ec) setup.cwd = cwd;
  }
  auto perch = set_up_perch(setup);
  if (!perch) {
    std::fprintf(stderr, "%s\n", perch.error().message.c_str());
    return 1;
  }
  platform::catch_stop_signals();
  ParentHint hint = poll.parent ? ParentHint::Explicit(*poll.parent) : ParentHint::Infer();
  auto listener = Listener::bind(poll.id, wait_step(poll), hint);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  return ListenLoop(poll, *perch, std::move(*listener), hooks).run();
}

int run_setup(const cli::Setup& setup) {
  PerchSetup perch;
  perch.id = setup.id;
  perch.mode = setup.mode;
  // Set up but not listening: alive, without a listener.
  perch.pid = PidValue::text("BUSY");
  auto done = set_up_perch(perch);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tamsel
