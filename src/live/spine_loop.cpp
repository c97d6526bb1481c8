/*
 * Runs the spine wrapper. It checks the spine/touch pair, sets up the spine perch, binds its
 * listener and starts a detached touch loop, then SpineLoop polls until a stop signal or an exit
 * condition. Each round checks the ready file, that the perch is still owned and that the touch is
 * alive, keeps the registration, drains queued messages in batches when an arrival is seen, and
 * waits up to 500 ms for a message. Each message is checked for a psyche death notice;
 * handle_spine_message reports each dead psyche wrapper once to its Self, tracked by Self and pid
 * in ReportedDeaths. On exit the perch is soft-stopped only if it is still this spine's.
 */
#include "live/spine_loop.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "cli/child_args.hpp"
#include "common/messaging/arrival_watch.hpp"
#include "common/messaging/deliver.hpp"
#include "base/files.hpp"
#include "common/perch/id_validate.hpp"
#include "common/messaging/listener.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "common/messaging/spine_notice.hpp"
#include "common/messaging/waiting.hpp"
#include "live/spine_pair.hpp"
#include "live/touch_loop.hpp"
#include "live/wrapper/log.hpp"
#include "platform/detach.hpp"
#include "platform/process.hpp"
#include "platform/recorded_process.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The longest wait for a message, between two looks at the touch.
constexpr std::chrono::milliseconds kSpineStep{500};

class SpineLoop {
 public:
  // perch_ is declared before arrivals_ and drain_spool_, so both are built from the moved-in
  // path.
  SpineLoop(const cli::SpineWrapper& ids, fs::path perch, fs::path log, Listener listener,
            platform::RecordedProcess touch)
      : ids_(ids),
        perch_(std::move(perch)),
        log_(std::move(log)),
        listener_(std::move(listener)),
        touch_(std::move(touch)),
        arrivals_(perch_) {}

  // Gives why the loop ended.
  std::string run() {
    // Each round first ends the loop if the ready file is gone, another spine start took the
    // perch, or the touch process is dead.
    while (!platform::stop_requested()) {
      if (!exists_no_follow(ready_file_at(perch_))) return "ready file gone";
      if (!loop_perch_is_mine(perch_)) return "spine " + ids_.spine_id + " was started again";
      if (!platform::is_recorded_process_alive(touch_)) {
        return fmt::format("touch {} pid {} is gone", ids_.touch_id, touch_.pid);
      }
      keep_registered();
      // The spool is read only when something may have come, a batch at a
      // time, and again while it does not read.
      if (arrivals_.arrived() && !drain_from_) drain_from_ = 0;
      if (drain_from_) take_queued();
      const auto now = std::chrono::steady_clock::now();
      // After a batch that was cut short, the deadline is now, so the next batch follows without
      // waiting.
      auto incoming = listener_.blocking_until(cut_short_ ? now : now + kSpineStep,
                                               arrivals_.fd());
      // No message before the deadline simply starts the next round.
      if (!incoming) continue;
      handle(parse_payload(incoming->payload()));
      // The message is acknowledged only after handle has dealt with it and logged the result.
      incoming->acknowledge();
    }
    return fmt::format("stopped by {}", platform::stop_signal_name(platform::stop_signal()));
  }

 private:
  void handle(const Message& message) {
    log(handle_spine_message(ids_.spine_id, message, reported_));
  }

  // One batch of inbox files and spool rows, each settled once it is dealt
  // with. A batch cut short, a perch another consumer holds, or a spool that
  // did not read, leaves the drain due.
  void take_queued() {
    WaitingLimits limits = kDrainBatch;
    limits.after = *drain_from_;
    Waiting waiting = take_waiting(perch_, false, limits, kClaimPatience, drain_spool_.lend());
    cut_short_ = waiting.more;
    // Example: a batch with more behind it sets drain_from_ to its last row so the next round goes
    // on from there. A complete batch with no spool error clears drain_from_ until the next
    // arrival.
    drain_from_ = waiting.more || waiting.spool_error ? std::optional(waiting.last) : std::nullopt;
    // Claim and spool errors are logged only when they change, so a lasting error is written once.
    if (waiting.claim_error && waiting.claim_error != claim_error_) {
      log("messages taken without a claim may come twice: " + *waiting.claim_error);
    }
    claim_error_ = waiting.claim_error;
    if (waiting.spool_error && waiting.spool_error != spool_error_) {
      log("the spool cannot be read: " + *waiting.spool_error);
    }
    spool_error_ = waiting.spool_error;
    for (WaitingMessage& message : waiting.messages) {
      handle(message.message);
      // Messages are settled one at a time, right after each is handled.
      if (auto settled = settle(waiting, std::span(&message, 1)); !settled) {
        log("a message dealt with stays queued and may come again: " + settled.error().message);
      }
    }
    // give_back is told whether the drain is still due.
    drain_spool_.give_back(waiting, drain_from_.has_value());
  }

  void keep_registered() {
    auto kept = listener_.keep_registered();
    const std::string error = kept ? std::string() : kept.error().message;
    // A registry error is logged once and again only after it changes or clears.
    if (!error.empty() && error != registry_error_) log(error);
    registry_error_ = error;
  }

  void log(std::string_view message) const { wrapper::append_log_line(log_, message); }

  const cli::SpineWrapper& ids_;
  fs::path perch_;
  fs::path log_;
  Listener listener_;
  platform::RecordedProcess touch_;  // the touch loop this spine started
  ArrivalWatch arrivals_;
  std::optional<std::int64_t> drain_from_ = 0;  // due, from after this spool row
  DrainSpool drain_spool_{perch_};
  bool cut_short_ = false;
  ReportedDeaths reported_;
  std::optional<std::string> spool_error_;
  std::optional<std::string> claim_error_;
  std::string registry_error_;
};

// Launches this executable as the touch wrapper, detached, and returns the process record that the
// loop's liveness check later compares against.
std::expected<platform::RecordedProcess, std::string> start_touch(const cli::SpineWrapper& ids) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error().message);
  auto pid = platform::spawn_detached(
      exe->string(), cli::touch_wrapper_args(ids.spine_id, ids.touch_id), std::nullopt);
  // A failed spawn is reported by its errno text.
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error().error)));
  return platform::RecordedProcess{.pid = *pid,
                                   .recorded = std::chrono::system_clock::now(),
                                   .commands = {{"_touch-wrapper", 1}},
                                   .id = ids.touch_id};
}

}  // namespace

std::string psyche_dead_report(std::string_view psyche_id, std::string_view self_id) {
  return fmt::format(
      "{}\nIts wrapper ended without a signoff; live revive {} starts its next "
      "generation.",
      psyche_dead_notice(psyche_id), self_id);
}

std::string handle_spine_message(std::string_view spine_id, const Message& message,
                                 ReportedDeaths& reported) {
  const std::optional<std::string_view> psyche = extract_psyche_dead_id(message.body);
  if (!psyche) {
    return fmt::format("message from {} ({} bytes) holds no death notice",
                       message.from.empty() ? "nobody" : message.from, message.body.size());
  }
  const std::optional<std::string_view> parent = inferred_parent(*psyche);
  // A psyche id whose inferred parent does not parse as an id gives no Self, and the notice is
  // ignored.
  const auto self = parent ? AgentId::parse(*parent) : std::unexpected(Error{});
  if (classify(*psyche) != PerchKind::Psyche || !self) {
    return fmt::format("[PSYCHE-DEAD] {} names no psyche; ignored", *psyche);
  }
  // An empty result means the wrapper runs again or ended in order, so nothing is reported.
  const std::optional<std::uint32_t> dead = dead_psyche_wrapper(*self);
  if (!dead) {
    return fmt::format("[PSYCHE-DEAD] {}: its wrapper runs again or ended in order; not reported",
                       *psyche);
  }
  // A Self and dead-wrapper pid pair is reported once, however many notices name it; a later death
  // with a new pid is reported again.
  if (reported.contains({self->str(), *dead})) {
    return fmt::format("[PSYCHE-DEAD] {}: already reported to {}", *psyche, *self);
  }
  auto sent = deliver_message(*self, spine_id, psyche_dead_report(*psyche, *self));
  if (!sent) {
    return fmt::format("[PSYCHE-DEAD] {}: {} not reached: {}", *psyche, *self,
                       sent.error().message);
  }
  // The pair is recorded only after delivery succeeds, so a failed delivery can be tried again on
  // the next notice.
  reported.insert({self->str(), *dead});
  return fmt::format("[PSYCHE-DEAD] {}: reported to {}", *psyche, *self);
}

int run_spine_wrapper(const cli::SpineWrapper& command) {
  const auto pair = check_spine_pair(command.spine_id, command.touch_id);
  if (!pair) return refuse(pair.error());
  auto log = loop_log_path("spine-wrapper", pair->spine_id);
  if (!log) {
    return refuse(log.error());
  }
  // Soft-stops the perch when one was set up, logs why the start failed and refuses with the same
  // text.
  auto fail_start = [&](const fs::path* perch, const std::string& why) {
    if (perch) soft_stop_perch(*perch);
    wrapper::append_log_line(*log, "spine did not start: " + why);
    return refuse(why);
  };
  auto perch = set_up_loop_perch(pair->spine_id, PerchState::Spine);
  if (!perch) return fail_start(nullptr, perch.error().message);
  // Stop signals are caught once the perch exists, so a signal during the loop ends it through
  // stop_requested.
  platform::catch_stop_signals();
  auto listener = Listener::bind(pair->spine_id, kSpineStep);
  if (!listener) return fail_start(&*perch, listener.error().message);
  auto touch = start_touch(command);
  if (!touch) return fail_start(&*perch, "the touch loop did not start: " + touch.error());
  wrapper::append_log_line(*log, fmt::format("spine started pid={} touch={} touch_pid={}",
                                             platform::current_pid(), command.touch_id, touch->pid));
  std::string reason;
  bool mine = false;
  {
    SpineLoop loop(command, *perch, *log, std::move(*listener), *touch);
    reason = loop.run();
    // Asked before the listener lets go, which marks the record busy.
    mine = loop_perch_is_mine(*perch);
  }
  // Only a perch still owned by this spine is taken offline, which leaves a restarted spine's
  // perch alone.
  if (mine) soft_stop_perch(*perch);
  wrapper::append_log_line(*log, "spine ended: " + reason);
  // Exits 0 however the loop ended; the reason goes only to the log.
  return 0;
}

}  // namespace tamsel
