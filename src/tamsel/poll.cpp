#include "tamsel/poll.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <span>
#include <string>

#include "cli/child_args.hpp"
#include "cli/pulse_bound.hpp"
#include "common/messaging/alarm_cache.hpp"
#include "common/messaging/arrival_watch.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/messaging/chunk.hpp"
#include "common/messaging/deliver.hpp"
#include "common/messaging/drop_file.hpp"
#include "base/files.hpp"
#include "common/messaging/frame.hpp"
#include "common/perch/id_validate.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/messaging/reexec.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "live/wrapper/in_flight.hpp"
#include "platform/process.hpp"
#include "platform/reexec.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool stopping() { return platform::stop_requested(); }

// Writes straight to standard output, with nothing buffered that an exit
// would have to flush into a pipe nobody reads; a stop ends a blocked write.
bool write_out(std::string_view text) {
  return write_all(STDOUT_FILENO, text, stopping).has_value();
}

// What a drain writes at once, at most: a piece of a batch, settled once it
// is out. A kill repeats no more than one piece.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kPieceMessages = 256;

// The pause between two batches of one drain.
constexpr std::chrono::milliseconds kBetweenBatches{2};

// A step short enough for a prompt stop and long enough not to spin.
constexpr std::uint64_t kShortestStep = 10;

// One wait of the loop; a time-out beyond what a single wait can take is
// capped rather than wrapped.
std::chrono::milliseconds wait_step(const cli::Poll& poll) {
  constexpr std::uint64_t kLongest = 0x7fffffff;
  return std::chrono::milliseconds(std::clamp(poll.timeout, kShortestStep, kLongest));
}

PerchState state_of(const cli::Poll& poll) {
  if (poll.psyche) return PerchState::Psyche;
  if (poll.live) return PerchState::Live;
  return PerchState::Listener;
}

void note(const std::string& line) { std::fprintf(stderr, "[tamsel] %s\n", line.c_str()); }

class ListenLoop {
 public:
  ListenLoop(const cli::Poll& poll, fs::path perch, Listener listener, const PollHooks& hooks)
      : poll_(poll),
        perch_(std::move(perch)),
        listener_(std::move(listener)),
        hooks_(hooks),
        alarms_(AlarmCache::for_listener(listener_->id())) {}

  int run() {
    if (poll_.pulse_interval && *poll_.pulse_interval > 0) {
      pulse_after_ = std::chrono::seconds(*poll_.pulse_interval);
      pulse_at_ = Clock::now() + *pulse_after_;
    }
    while (!stopping()) {
      if (std::optional<int> handed = hand_over_if_due()) return *handed;
      keep_registered();
      announce_drop_files();
      if (alarms_) alarms_->drain_due();  // due alarms join the spool and set the marker
      // Only when something may have come: the spool and the inbox are
      // looked at after the news is taken, so what lands meanwhile is news
      // at the next step.
      if (arrivals_ && arrivals_->arrived() && !drain_from_) drain_from_ = 0;
      if (drain_from_) {
        if (std::optional<int> done = print_queued()) return *done;
      }
      if (stopping()) break;

      // The watch begins before the first wait, not before the first drain:
      // a one-shot poll that found its message is gone by now, and the
      // kernel takes its time to let go of a watch. What came since that
      // drain is drained at once, on the watch's first news.
      const bool watch_began = !arrivals_;
      if (watch_began) arrivals_.emplace(perch_);

      Clock::time_point now = Clock::now();
      Clock::time_point base = pulse_at_ ? *pulse_at_ : now + step();
      std::optional<std::int64_t> next_alarm = alarms_ ? alarms_->next_epoch() : std::nullopt;
      // A drain cut short goes on after a look for a connection, and a
      // moment in which a hook of the same perch may take its turn.
      Clock::time_point deadline = watch_began        ? now
                                   : batch_cut_short_ ? now + kBetweenBatches
                                                      : compute_loop_deadline(now, base, next_alarm);
      std::optional<Incoming> incoming = listener_->blocking_until(deadline, arrivals_->fd());
      if (incoming) {
        // Taken once it is out: until then its sender keeps it.
        std::optional<int> done = deliver(parse_payload(incoming->payload()));
        if (done && *done != 0) {
          incoming->refuse();
          return stopping() ? 0 : *done;
        }
        incoming->acknowledge();
        if (done) return *done;
      } else if (pulse_at_ && Clock::now() >= *pulse_at_) {
        return write_out("PULSE_TRIGGER\n") ? 0 : 1;
      }
    }
    return 0;
  }

 private:
  std::chrono::milliseconds step() const { return wait_step(poll_); }

  // A message printed: the pulse waits anew, and with --once the listener is
  // done. One that could not be printed stops the listener, with status 1
  // unless a stop signal broke the write off: nobody reads its output any
  // more. The message stays with whoever held it.
  std::optional<int> deliver(const Message& message) {
    std::optional<std::string> text = assemble_event_line(message.from, message.body, poll_.psyche);
    if (!text) return std::nullopt;
    text->push_back('\n');
    if (!write_out(*text)) return 1;
    keep_for_wrapper(*text);
    if (pulse_after_) pulse_at_ = Clock::now() + *pulse_after_;
    if (poll_.once) return 0;
    return std::nullopt;
  }

  // The one message a psyche's poll under its wrapper takes is kept in the
  // perch, as the wrapper keeps it, before the sender is let go or its row
  // settled: a wrapper that dies before it has read it loses nothing. One
  // that cannot be kept is taken all the same, said on standard error, and
  // the wrapper tries to keep it once more. `printed` is its line as written.
  void keep_for_wrapper(std::string_view printed) {
    if (printed.empty() || !poll_.psyche || !poll_.once || !is_under_wrapper()) return;
    if (auto kept = wrapper::keep_in_flight_at(perch_, printed); !kept) {
      note("the message taken is not kept for the wrapper: " + kept.error().message);
    }
  }

  // One batch of what waits: inbox files, then spool rows after the last
  // batch's; deferred rows stay for the hooks. The batch goes out in
  // pieces of many lines, each in one write and settled once it is out, in
  // one transaction: a one-shot listener takes one message and leaves the
  // rest queued, a failed write settles only the lines it wrote whole, and
  // a kill may repeat the piece it was printing, never lose it. A batch cut
  // short, a perch another consumer holds, or a spool that did not read,
  // leaves the drain due.
  std::optional<int> print_queued() {
    WaitingLimits limits = kDrainBatch;
    limits.after = *drain_from_;
    if (poll_.once) limits.messages = 1;
    Waiting waiting = take_waiting(perch_, false, limits, kClaimPatience, drain_spool_.lend());
    std::optional<int> done = print_batch(waiting);
    drain_spool_.give_back(waiting, drain_from_.has_value() && !done);
    return done;
  }

  std::optional<int> print_batch(Waiting& waiting) {
    batch_cut_short_ = waiting.more;
    drain_from_ = waiting.more || waiting.spool_error ? std::optional(waiting.last) : std::nullopt;
    if (waiting.claim_error && reported_.insert("claim:" + *waiting.claim_error).second) {
      note("messages taken without a claim may come twice: " + *waiting.claim_error);
    }
    for (const std::string& name : waiting.skipped) {
      if (reported_.insert("inbox:" + name).second) {
        note("passed over inbox entry " + name + ": not a regular file");
      }
    }
    if (waiting.inbox_error && reported_.insert("inbox-folder").second) note(*waiting.inbox_error);
    report_spool(waiting.spool_error);
    const std::span<WaitingMessage> messages(waiting.messages);
    std::size_t first = 0;  // the piece's first message
    std::string lines;
    std::vector<std::size_t> ends;  // where each message of the piece ends in `lines`
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& message = messages[i].message;
      if (auto text = assemble_event_line(message.from, message.body, poll_.psyche)) {
        lines += *text;
        lines.push_back('\n');
      }
      ends.push_back(lines.size());
      if (i + 1 < messages.size() && lines.size() < kPieceBytes && ends.size() < kPieceMessages) {
        continue;
      }
      std::size_t written = 0;
      const bool out = write_all(STDOUT_FILENO, lines, stopping, &written).has_value();
      const auto whole = static_cast<std::size_t>(
          std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
      if (whole > 0) keep_for_wrapper(std::string_view(lines).substr(0, ends[whole - 1]));
      if (auto settled = settle(waiting, messages.subspan(first, whole)); !settled) {
        note("messages printed stay queued and may come again: " + settled.error().message);
      }
      if (!out) return stopping() ? 0 : 1;
      if (!lines.empty()) {
        if (pulse_after_) pulse_at_ = Clock::now() + *pulse_after_;
        if (poll_.once) return 0;
      }
      first = i + 1;
      lines.clear();
      ends.clear();
    }
    return std::nullopt;
  }

  // An unreadable spool is said once, and again only when it changes.
  void report_spool(const std::optional<std::string>& error) {
    if (error && error != spool_error_) {
      note("the spool in " + perch_.string() + " cannot be read: " + *error);
    }
    spool_error_ = error;
  }

  // A registration lost while running (a ring that stood in for this
  // listener was killed, say) is made again.
  void keep_registered() {
    auto kept = listener_->keep_registered();
    if (!kept && kept.error().message != registry_error_) note(kept.error().message);
    registry_error_ = kept ? std::string() : kept.error().message;
  }

  // A Self's listener tells its psyche about each commune or signoff file
  // that appears in the project's .claude folder.
  void announce_drop_files() {
    if (classify(poll_.id) != PerchKind::Self_) return;
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    if (ec) return;
    for (const DropRecord& drop : dedupe_drops(emitted_, scan_drop_files(base, poll_.id))) {
      deliver_body_anonymous(listener_->id().psyche(),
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
    return refuse("[tamsel] hand-over failed: " + failed.message);
  }

  const cli::Poll& poll_;
  fs::path perch_;
  std::optional<Listener> listener_;
  const PollHooks& hooks_;
  std::set<std::string> emitted_;
  std::set<std::string> reported_;
  std::optional<std::string> spool_error_;
  std::string registry_error_;
  std::optional<Clock::duration> pulse_after_;
  std::optional<Clock::time_point> pulse_at_;
  DrainSpool drain_spool_{perch_};
  std::optional<AlarmCache> alarms_;  // a Self's listener fires the Self's alarms
  std::optional<ArrivalWatch> arrivals_;  // from the first wait on
  // Where the drain that is due goes on in the spool (0: from the start);
  // nothing while none is due.
  std::optional<std::int64_t> drain_from_ = 0;
  bool batch_cut_short_ = false;
};

}  // namespace

int run_poll(const cli::Poll& poll, const PollHooks& hooks) {
  if (poll.pulse_interval) {
    if (auto beyond =
            cli::pulse_beyond_bound("--pulse-interval <PULSE_INTERVAL>", *poll.pulse_interval)) {
      return refuse(*beyond, 2);
    }
  }
  const auto id = AgentId::parse(poll.id);
  if (!id) return refuse(id.error());
  const auto parent = poll.parent ? AgentId::parse(*poll.parent) : std::unexpected(Error{});
  if (poll.parent && !parent) return refuse(parent.error());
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
  if (!perch) return refuse(perch.error());
  platform::catch_stop_signals();
  auto listener = Listener::bind(*id, wait_step(poll));
  if (!listener) return refuse(listener.error());
  return ListenLoop(poll, *perch, std::move(*listener), hooks).run();
}

int run_setup(const cli::Setup& setup) {
  PerchSetup perch;
  perch.id = setup.id;
  perch.mode = setup.mode;
  // Set up but not listening: alive, without a listener.
  perch.pid = PidValue::text("BUSY");
  auto done = set_up_perch(perch);
  if (!done) return refuse(done.error());
  return 0;
}

}  // namespace tamsel
