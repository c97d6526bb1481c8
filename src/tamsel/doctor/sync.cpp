/*
 * Turns the sync settings into rows. The first is one global row from the state. A warning row
 * follows when rebase states were recovered. Only while sync is enabled come more rows: one Pass
 * row, or one row per worktree when backoff is active or failures are counted. check_sync_status
 * reads the settings and the current time and hands both to sync_rows. Every URL, timestamp and
 * reason shown passes through redact_url_credentials.
 */
#include "tamsel/doctor/sync.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/redact.hpp"
#include "common/tracked/sync.hpp"
#include "common/tracked/sync_schedule.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

std::string shown(const std::optional<std::string>& value, std::string_view absent) {
  // An absent value shows the given placeholder, such as "-" or "(unset)".
  return value ? redact_url_credentials(*value) : std::string(absent);
}

bool is_hard_stop(const std::optional<std::string>& reason) {
  // The two reasons that make a worktree row Fail even without an active backoff.
  return reason && (*reason == "user-disabled" || *reason == "remote-404");
}

DiagResult global_row(const SyncSettings& s) {
  switch (s.state) {
    case SyncState::Unset:
      return {"sync", DiagStatus::Warn,
              "not configured \u2014 run /vmr:psyche-sync-setup to enable cross-machine sync"};
    case SyncState::Enabled:
      return {"sync", DiagStatus::Pass, "enabled; remote=" + shown(s.remote_url, "-")};
    case SyncState::Declined:
      return {"sync", DiagStatus::Pass,
              "declined \u2014 user opted out (re-run /vmr:psyche-sync-setup to override)"};
    case SyncState::RemindLater:
      return {"sync", DiagStatus::Pass,
              "remind-later; next prompt after " + shown(s.remind_after_ts, "(unset)")};
    case SyncState::Failing:
      // Failing is split further by the last failure reason below; any other reason, e.g.
      // <reason>, gives "FAILING (<reason>); ...".
      break;
  }
  if (s.last_failure_reason == "user-disabled") {
    return {"sync", DiagStatus::Fail,
            "disabled by user (re-run /vmr:psyche-sync-setup without --disable to re-enable)"};
  }
  if (s.last_failure_reason == "remote-404") {
    return {"sync", DiagStatus::Fail,
            "FAILING (remote-404 \u2014 repo gone or never created); run "
            "/vmr:psyche-sync-setup to re-create remote"};
  }
  return {"sync", DiagStatus::Fail,
          fmt::format("FAILING ({}); re-run /vmr:psyche-sync-setup if persistent",
                      shown(s.last_failure_reason, "(unknown)"))};
}

DiagResult branch_row(const std::filesystem::path& worktree, const SyncSettings& s, bool backoff) {
  // A worktree whose parent folder is "agents" is an agent's: .../agents/x gives "sync:agent:a-x",
  // and anything else gives "sync:project:p-<name>".
  const bool agent = worktree.parent_path().filename() == "agents";
  const std::string last = worktree.filename().native();
  // An empty or invalid UTF-8 last component is labelled "?" rather than printed.
  const std::string label =
      last.empty() || !utf8::is_valid(last) ? "?" : (agent ? "a-" : "p-") + last;
  // Fail under backoff or a hard-stop reason, otherwise Warn; every worktree row carries the same
  // global timestamps and reason.
  return {fmt::format("sync:{}:{}", agent ? "agent" : "project", label),
          backoff || is_hard_stop(s.last_failure_reason) ? DiagStatus::Fail : DiagStatus::Warn,
          fmt::format("last-ok={} last-err={} retry-after={}", shown(s.acked_ts, "-"),
                      shown(s.last_failure_reason, "-"), shown(s.next_retry_after_ts, "-"))};
}

}  // namespace

DiagRows sync_rows(const SyncSettings& settings, std::string_view now) {
  DiagRows rows{global_row(settings)};
  if (settings.recovered_aborts > 0) {
    rows.push_back({"sync:recovered-aborts", DiagStatus::Warn,
                    fmt::format("{} stale rebase state(s) auto-recovered since last enable \u2014 "
                                "persistent breakage may indicate disk/permissions issue",
                                settings.recovered_aborts)});
  }
  // States other than Enabled stop after the global row and the recovered-aborts row.
  if (settings.state != SyncState::Enabled) return rows;
  const bool backoff = is_backoff_active(settings, now);
  // With no backoff and no counted failures, one Pass row replaces the per-worktree rows.
  if (!backoff && settings.consecutive_failures == 0) {
    rows.push_back({"sync:branches", DiagStatus::Pass, "all branches clean"});
    return rows;
  }
  for (const auto& worktree : enumerate_worktrees()) rows.push_back(branch_row(worktree, settings, backoff));
  return rows;
}

DiagRows check_sync_status() { return sync_rows(read_sync_settings(), system_sync_now()); }

}  // namespace tamsel
