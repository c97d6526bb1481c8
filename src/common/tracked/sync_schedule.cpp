/*
 * Turns the outcome of a sync git command into changes of the sync settings. record_git_outcome
 * does the work: success clears every failure field, a stderr that names a missing repository sets
 * the state to Failing with no retry gate, and any other failure raises a saturating counter and
 * sets `next_retry_after_ts` to now plus next_delay. classify_git_result wraps that in
 * update_sync_settings with the clock's time, and is_backoff_active reads the gate it leaves.
 */
#include "common/tracked/sync_schedule.hpp"

#include <array>
#include <limits>

#include "base/redact.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

// Case-sensitive substrings searched anywhere in git's stderr; one match is enough.
constexpr std::array<std::string_view, 4> k404Markers = {
    "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};

std::uint32_t saturating_increment(std::uint32_t value) {
  // At the maximum the count stays put instead of wrapping to 0, which keeps the delay at 86400.
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

}  // namespace

std::string system_sync_now() { return now_iso_utc(); }

// Takes the count after its increment: the first failure gives 1, hence 60 s; 0 maps to 60 as
// well.
std::int64_t next_delay(std::uint32_t count) {
  switch (count) {
    case 0:
    case 1:
      return 60;
    case 2:
      return 300;
    case 3:
      return 900;
    case 4:
      return 3600;
    case 5:
      return 21600;
    default:
      return 86400;
  }
}

bool is_backoff_active(const SyncSettings& settings, std::string_view now) {
  return settings.next_retry_after_ts && now < std::string_view(*settings.next_retry_after_ts);
}

std::string add_seconds_rfc3339(std::string_view text, std::int64_t seconds) {
  std::optional<std::int64_t> epoch = parse_rfc3339(text);
  // An unparsable `now` makes the gate equal to `now`, which is_backoff_active treats as already
  // open.
  if (!epoch) return std::string(text);
  return format_iso_utc(*epoch + seconds);
}

namespace {

// True when git's standard error says that the remote repository is gone.
bool is_remote_404(std::string_view stderr_text) {
  for (std::string_view marker : k404Markers) {
    if (stderr_text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// The stored reason of a failure: "remote-404", "spawn-failed", "timeout",
// "nonzero: <stderr trimmed>", "io: <message>"; credentials redacted.
std::string failure_reason(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitError::Kind::Timeout:
      return "timeout";
    case GitError::Kind::Nonzero:
      // Only a nonzero exit is tested for a missing remote, and it gets the fixed reason instead
      // of git's text.
      if (is_remote_404(error.detail)) return "remote-404";
      return redact_url_credentials("nonzero: " + std::string(utf8::trim(error.detail)));
    case GitError::Kind::Io:
      return redact_url_credentials("io: " + error.detail);
  }
  return "io: unknown";
}

}  // namespace

void record_git_outcome(SyncSettings& settings, const GitResult& outcome, std::string_view now) {
  if (outcome) {
    settings.consecutive_failures = 0;
    settings.last_failure_reason.reset();
    settings.last_failure_ts.reset();
    settings.next_retry_after_ts.reset();
    return;
  }
  const GitError& error = outcome.error();
  settings.last_failure_ts = std::string(now);
  settings.last_failure_reason = failure_reason(error);
  // The counter and the retry gate are left as they were; the state alone stops the sync.
  if (error.kind == GitError::Kind::Nonzero && is_remote_404(error.detail)) {
    settings.state = SyncState::Failing;
    return;
  }
  // Example: count 2 becomes 3, so the gate is set 900 s after `now`.
  settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
  settings.next_retry_after_ts =
      add_seconds_rfc3339(now, next_delay(settings.consecutive_failures));
}

void record_user_disable(SyncSettings& settings, std::string_view now) {
  // The same Failing state a missing remote sets; only the reason text tells the two apart.
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "user-disabled";
  settings.last_failure_ts = std::string(now);
  settings.consecutive_failures = 0;
  settings.next_retry_after_ts.reset();
}

// The clock is read inside the update, so the recorded time is taken while the settings are held.
void classify_git_result(const GitResult& outcome, const SyncClock& clock) {
  (void)update_sync_settings(
      [&](SyncSettings& settings) { record_git_outcome(settings, outcome, clock()); });
}

}  // namespace tamsel
