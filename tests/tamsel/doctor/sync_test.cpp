#include "tamsel/doctor/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/perch/home.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

const std::string kNow = "2026-05-22T10:00:00Z";

SyncSettings with(SyncState state) {
  SyncSettings s;
  s.state = state;
  return s;
}

TEST(DoctorSyncRows, GlobalRowByState) {
  struct Case {
    SyncSettings settings;
    DiagStatus status;
    std::string detail;
  };
  SyncSettings remind = with(SyncState::RemindLater);
  SyncSettings remind_at = remind;
  remind_at.remind_after_ts = "2026-06-01T00:00:00Z";
  SyncSettings disabled = with(SyncState::Failing);
  disabled.last_failure_reason = "user-disabled";
  SyncSettings gone = with(SyncState::Failing);
  gone.last_failure_reason = "remote-404";
  SyncSettings timeout = with(SyncState::Failing);
  timeout.last_failure_reason = "timeout";
  const Case cases[] = {
      {with(SyncState::Unset), DiagStatus::Warn,
       "not configured \u2014 run /vmr:psyche-sync-setup to enable cross-machine sync"},
      {with(SyncState::Enabled), DiagStatus::Pass, "enabled; remote=-"},
      {with(SyncState::Declined), DiagStatus::Pass,
       "declined \u2014 user opted out (re-run /vmr:psyche-sync-setup to override)"},
      {remind, DiagStatus::Pass, "remind-later; next prompt after (unset)"},
      {remind_at, DiagStatus::Pass, "remind-later; next prompt after 2026-06-01T00:00:00Z"},
      {disabled, DiagStatus::Fail,
       "disabled by user (re-run /vmr:psyche-sync-setup without --disable to re-enable)"},
      {gone, DiagStatus::Fail,
       "FAILING (remote-404 \u2014 repo gone or never created); run "
       "/vmr:psyche-sync-setup to re-create remote"},
      {timeout, DiagStatus::Fail,
       "FAILING (timeout); re-run /vmr:psyche-sync-setup if persistent"},
      {with(SyncState::Failing), DiagStatus::Fail,
       "FAILING ((unknown)); re-run /vmr:psyche-sync-setup if persistent"},
  };
  for (const Case& c : cases) {
    const DiagRows rows = sync_rows(c.settings, kNow);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (DiagResult{"sync", c.status, c.detail})) << c.detail;
    const bool enabled = c.settings.state == SyncState::Enabled;
    EXPECT_EQ(rows.size(), enabled ? 2u : 1u) << c.detail;  // a healthy sync collapses
    if (enabled) {
      EXPECT_EQ(rows[1], (DiagResult{"sync:branches", DiagStatus::Pass, "all branches clean"}));
    }
  }
}

TEST(DoctorSyncRows, RecoveredAbortsInEveryState) {
  SyncSettings s = with(SyncState::Enabled);
  s.recovered_aborts = 3;
  const DiagRows rows = sync_rows(s, kNow);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].name, "sync:recovered-aborts");
  EXPECT_EQ(rows[1].status, DiagStatus::Warn);
  EXPECT_EQ(rows[1].detail,
            "3 stale rebase state(s) auto-recovered since last enable \u2014 persistent breakage "
            "may indicate disk/permissions issue");
  EXPECT_EQ(rows[2].name, "sync:branches");
  s.state = SyncState::Declined;
  s.recovered_aborts = 1;
  EXPECT_EQ(sync_rows(s, kNow).at(1).name, "sync:recovered-aborts");
}

// The stored address and error keep their token; the report never shows it.
TEST(DoctorSyncRows, CredentialsNeverShow) {
  SyncSettings s = with(SyncState::Enabled);
  s.remote_url = "https://user:ghp_SECRET@example.com/r.git";
  EXPECT_EQ(sync_rows(s, kNow)[0].detail, "enabled; remote=https://***@example.com/r.git");
  s.state = SyncState::Failing;
  s.last_failure_reason = "nonzero: fatal: unable to access 'https://ghp_SECRET@example.com/r.git/'";
  EXPECT_EQ(sync_rows(s, kNow)[0].detail,
            "FAILING (nonzero: fatal: unable to access 'https://***@example.com/r.git/'); re-run "
            "/vmr:psyche-sync-setup if persistent");
}

class DoctorSyncBranches : public HomeTest {
 protected:
  void SetUp() override {
    write_file(psyche_dir() / "agents" / "s1" / ".git", "gitdir: x");
    write_file(psyche_dir() / "projects" / "webapp" / ".git", "gitdir: y");
    fs::create_directories(psyche_dir() / "agents" / "bare-folder");  // no .git: no row
  }
  SyncSettings failed(std::uint32_t failures, std::string reason, std::string retry) {
    SyncSettings s = with(SyncState::Enabled);
    s.consecutive_failures = failures;
    s.last_failure_reason = std::move(reason);
    s.next_retry_after_ts = std::move(retry);
    s.acked_ts = "2026-05-22T09:15:00Z";
    return s;
  }
};

TEST_F(DoctorSyncBranches, FailuresExpandToOneRowPerBranch) {
  struct Case {
    SyncSettings settings;
    DiagStatus status;
  };
  const Case cases[] = {
      {failed(2, "timeout", "2099-01-01T00:00:00Z"), DiagStatus::Fail},  // back-off holds
      {failed(1, "nonzero: push rejected", "2000-01-01T00:00:00Z"), DiagStatus::Warn},
      {failed(1, "remote-404", "2000-01-01T00:00:00Z"), DiagStatus::Fail},  // a hard stop
      {failed(0, "timeout", "2099-01-01T00:00:00Z"), DiagStatus::Fail},
  };
  for (const Case& c : cases) {
    const DiagRows rows = sync_rows(c.settings, kNow);
    ASSERT_EQ(rows.size(), 3u) << *c.settings.last_failure_reason;
    const std::string detail = "last-ok=2026-05-22T09:15:00Z last-err=" +
                               *c.settings.last_failure_reason +
                               " retry-after=" + *c.settings.next_retry_after_ts;
    EXPECT_EQ(rows[1], (DiagResult{"sync:agent:a-s1", c.status, detail}));
    EXPECT_EQ(rows[2], (DiagResult{"sync:project:p-webapp", c.status, detail}));
  }
  SyncSettings bare = with(SyncState::Enabled);
  bare.consecutive_failures = 1;
  EXPECT_EQ(sync_rows(bare, kNow)[1].detail, "last-ok=- last-err=- retry-after=-");
}

TEST(DoctorSyncEmpty, FailuresWithoutWorktreesGiveOnlyTheGlobalRow) {
  ScratchHome scratch;
  SyncSettings s = with(SyncState::Enabled);
  s.consecutive_failures = 1;
  EXPECT_EQ(sync_rows(s, kNow).size(), 1u);
  EXPECT_EQ(check_sync_status()[0].detail,
            "not configured \u2014 run /vmr:psyche-sync-setup to enable cross-machine sync");
}

}  // namespace
}  // namespace tamsel::test
