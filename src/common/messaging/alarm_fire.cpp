/*
 * Turns due alarms into timed pulse messages in a perch's spool and keeps the alarm list on disk
 * in step with them. drain_due_into_cache first checks the cache for a due entry, then takes the
 * list's file lock and reads the list again. It hands that list to fire_expired_inline, which
 * spools each due entry through spool_pulse and keeps the rest. The caller carries a FireErrors
 * across steps, so a failure repeated from the previous step, or the same lock error, reaches
 * standard error only once. Trace lines go to standard error only when tracing is enabled.
 */
#include "common/messaging/alarm_fire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/file_lock.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/time.hpp"
#include "base/trace.hpp"

namespace tamsel {

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

void trace_line(const std::string& line) {
  if (trace::enabled()) say(line);
}

std::string describe_entries(const AlarmList& entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, \"{}\")", entries[i].epoch, entries[i].message);
  }
  return text + "]";
}

// The spool write of one fired alarm; any failure is returned as the line
// that says it, never raised. Nothing once the message is stored.
std::optional<std::string> spool_pulse(const AgentId& target, const std::string& body) {
  // The write sits in a try block so that an exception from the perch lookup or the spool comes
  // back as a returned panic line and does not escape the firing loop.
  try {
    (void)tamselery_dir();
    auto perch = resolve_perch_root(target);
    std::optional<std::string> failure;
    if (!perch) {
      failure = perch.error().message;
    } else if (auto spooled = spool_message_at(*perch, target, body); !spooled) {
      failure = spooled.error().message;
    }
    if (failure) return fmt::format("[FIRE-ERROR] spool write failed for {}: {}", target, *failure);
    trace_line(fmt::format("[FIRE] spooled to {}", target));
    return std::nullopt;
  } catch (...) {
    // The doubled braces are fmt escapes, so the line ends with a literal "Any { .. }".
    return fmt::format("[FIRE-PANIC] {}: Any {{ .. }}", target);
  }
}

bool any_due(const AlarmList& entries, std::int64_t now) {
  for (const AlarmEntry& entry : entries) {
    if (entry.epoch <= now) return true;
  }
  return false;
}

}  // namespace

// Matching entries are taken out of previous_ one at a time. If two equal alarms failed the same
// way last step and three fail that way now, the first two are not new and the third is.
bool FireErrors::is_new(const AlarmEntry& entry, const std::string& error) {
  // Each failure of the previous step answers for one failure of this one,
  // so that of two equal alarms each is said.
  auto same = std::find_if(previous_.begin(), previous_.end(), [&](const auto& said) {
    return said.first == entry && said.second == error;
  });
  const bool fresh = same == previous_.end();
  if (!fresh) previous_.erase(same);
  // The failure is recorded whether it is new or not, so the next step knows of it too.
  current_.emplace_back(entry, error);
  return fresh;
}

// Whatever is left in previous_ did not fail at this step and is dropped. current_ is cleared
// after the move because a moved-from vector holds an unspecified value.
void FireErrors::end_step() {
  previous_ = std::move(current_);
  current_.clear();
}

// The same lock message twice in a row is said once; a different message replaces the stored one
// and is said.
bool FireErrors::is_new_lock_error(const std::string& error) {
  if (lock_error_ == error) return false;
  lock_error_ = error;
  return true;
}

std::string timed_pulse_body(std::string_view target_time, std::string_view fired_time,
                             std::string_view message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", target_time, fired_time, message);
}

FireOutcome fire_expired_inline(const AlarmList& entries, const AgentId& target,
                                FireErrors& said) {
  // One clock reading serves the whole pass, so an alarm that comes due while the loop runs waits
  // for the next step.
  const std::int64_t now = alarm_clock_now();
  FireOutcome outcome;
  for (const AlarmEntry& entry : entries) {
    if (entry.epoch > now) {
      outcome.remaining.push_back(entry);
      continue;
    }
    const std::string fired_time = now_local_iso();
    const std::string target_time = format_local_iso(entry.epoch);
    trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, target_time,
                           entry.message));
    auto failure = spool_pulse(target, timed_pulse_body(target_time, fired_time, entry.message));
    if (!failure) {
      ++outcome.fired;
      continue;
    }
    if (said.is_new(entry, *failure)) say(*failure);
    outcome.remaining.push_back(entry);  // fires again at a later step
  }
  // end_step runs even when nothing failed, so the failures of alarms that have now fired are
  // forgotten.
  said.end_step();
  return outcome;
}

void drain_due_into_cache(AlarmList& cache, const AgentId& target,
                          const std::filesystem::path& path, FireErrors& said) {
  trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = alarm_clock_now();
  trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, describe_entries(cache)));
  // This check comes before the lock, so a step with nothing due neither locks nor reads the file.
  if (!any_due(cache, now)) {
    trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
    return;
  }

  // Without the lock the alarms still fire (from the cache): a listener
  // that cannot lock its list must not hold its alarms back for good.
  auto lock = FileLock::acquire(path);
  if (lock) {
    said.lock_taken();
  } else if (said.is_new_lock_error(lock.error().message)) {
    say(fmt::format("[FIRE-ERROR] alarm list not locked: {}", lock.error().message));
  }
  // Without the lock the file is not read: a default LoadedAlarms tests false on modified, and the
  // cached list is fired instead.
  LoadedAlarms fresh = lock ? load_with_mtime(path) : LoadedAlarms{};
  AlarmList list = fresh.modified ? std::move(fresh.entries) : cache;

  FireOutcome outcome = fire_expired_inline(list, target, said);
  trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired,
                         outcome.remaining.size()));
  // When nothing fired, the list just read becomes the cache as it is and the file is left
  // unwritten.
  if (outcome.fired == 0) {
    cache = std::move(list);
    return;
  }
  // The write-back's result is ignored; the cache already holds the remaining entries.
  cache = std::move(outcome.remaining);
  (void)write_back(path, cache);
}

}  // namespace tamsel
