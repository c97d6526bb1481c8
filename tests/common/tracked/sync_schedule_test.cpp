#include "common/tracked/sync_schedule.hpp"

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

GitResult nonzero(std::string err) {
  return std::unexpected(GitError{GitError::Kind::Nonzero, std::move(err)});
}

SyncSettings enabled(std::uint32_t failures = 0) {
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "https://example.invalid/r.git";
  s.consecutive_failures = failures;
  return s;
}

TEST(NextDelay, FollowsTheSchedule) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {1, 60},    {2, 300},   {3, 900},   {4, 3600},
      {5, 21600}, {6, 86400}, {7, 86400}, {4294967295u, 86400}};
  for (auto [count, delay] : cases) EXPECT_EQ(next_delay(count), delay) << count;
}

TEST(IsBackoffActive, ComparesTimeTexts) {
  struct Case {
    std::optional<std::string> gate;
    std::string now;
    bool active;
  };
  const Case cases[] = {
      {"2026-05-24T13:00:00Z", "2026-05-24T12:00:00Z", true},
      {"2026-05-24T12:00:00Z", "2026-05-24T13:00:00Z", false},
      {"2026-05-24T12:00:00Z", "2026-05-24T12:00:00Z", false},  // opens at its own second
      {std::nullopt, "2026-05-24T12:00:00Z", false},
      // A gate written with an offset is still compared as text.
      {"2026-05-24T14:00:00+02:00", "2026-05-24T13:00:00Z", true},
      {"2026-05-24T12:00:00Z", "2026-05-24T12", true},  // a proper prefix sorts first
  };
  for (const auto& c : cases) {
    SyncSettings s;
    s.next_retry_after_ts = c.gate;
    EXPECT_EQ(is_backoff_active(s, c.now), c.active) << c.gate.value_or("none") << " " << c.now;
  }
}

TEST(AddSecondsRfc3339, WritesUtcAndLeavesOtherTextAlone) {
  EXPECT_EQ(add_seconds_rfc3339("2026-05-24T12:00:00+02:00", 60), "2026-05-24T10:01:00Z");
  EXPECT_EQ(add_seconds_rfc3339("2026-05-24T23:59:30Z", 60), "2026-05-25T00:00:30Z");
  EXPECT_EQ(add_seconds_rfc3339("2026-05-24T12:00:00.750Z", 1), "2026-05-24T12:00:01Z");
  EXPECT_EQ(add_seconds_rfc3339("not a time", 60), "not a time");
}

TEST(RecordGitOutcome, SuccessClearsTheFailureFields) {
  SyncSettings s = enabled(3);
  s.last_failure_reason = "nonzero: boom";
  s.last_failure_ts = "2026-05-24T00:00:00Z";
  s.next_retry_after_ts = "2099-01-01T00:00:00Z";
  s.recovered_aborts = 4;
  record_git_outcome(s, GitResult("ok"), "2026-05-25T00:00:00Z");
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.recovered_aborts, 4u);
  EXPECT_FALSE(s.last_failure_reason);
  EXPECT_FALSE(s.last_failure_ts);
  EXPECT_FALSE(s.next_retry_after_ts);
}

TEST(RecordGitOutcome, TransientFailuresCountAndSetTheGate) {
  const std::string now = "2026-05-24T12:00:00Z";
  struct Case {
    GitResult outcome;
    std::uint32_t before;
    std::string reason;
    std::string gate;
  };
  const Case cases[] = {
      {nonzero("network unreachable\n"), 0, "nonzero: network unreachable", "2026-05-24T12:01:00Z"},
      {nonzero(" \n"), 0, "nonzero: ", "2026-05-24T12:01:00Z"},
      {std::unexpected(GitError{GitError::Kind::Timeout, {}}), 2, "timeout",
       "2026-05-24T12:15:00Z"},
      {std::unexpected(GitError{GitError::Kind::SpawnFailed, {}}), 4, "spawn-failed",
       "2026-05-24T18:00:00Z"},
      {std::unexpected(GitError{GitError::Kind::Io, "Broken pipe"}), 9, "io: Broken pipe",
       "2026-05-25T12:00:00Z"},
      {std::unexpected(GitError{GitError::Kind::Timeout, {}}), 4294967295u, "timeout",
       "2026-05-25T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SyncSettings s = enabled(c.before);
    record_git_outcome(s, c.outcome, now);
    std::uint32_t after = c.before == 4294967295u ? c.before : c.before + 1;
    EXPECT_EQ(s.consecutive_failures, after) << c.reason;
    EXPECT_EQ(s.state, SyncState::Enabled) << c.reason;
    EXPECT_EQ(s.last_failure_reason, c.reason);
    EXPECT_EQ(s.last_failure_ts, now) << c.reason;
    EXPECT_EQ(s.next_retry_after_ts, c.gate) << c.reason;
  }
}

TEST(RecordGitOutcome, AMissingRemoteStopsTheSync) {
  for (std::string err :
       {"remote: Repository not found.\n", "remote: Repository foo/bar not found (404)",
        "fatal: 404 Not Found", "error: The requested URL returned error: HTTP 404"}) {
    SyncSettings s = enabled(2);
    s.next_retry_after_ts = "2026-05-24T12:05:00Z";
    record_git_outcome(s, nonzero(err), "2026-05-24T12:00:00Z");
    EXPECT_EQ(s.state, SyncState::Failing) << err;
    EXPECT_EQ(s.last_failure_reason, "remote-404") << err;
    EXPECT_EQ(s.last_failure_ts, "2026-05-24T12:00:00Z");
    EXPECT_EQ(s.consecutive_failures, 2u) << err;
    EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:05:00Z") << err;
  }
}

TEST(RecordGitOutcome, ReasonsNeverHoldCredentials) {
  SyncSettings s = enabled();
  record_git_outcome(
      s, nonzero("fatal: unable to access 'https://bob:hunter2@git.example/r.git/': refused\n"),
      "2026-05-24T12:00:00Z");
  EXPECT_EQ(s.last_failure_reason,
            "nonzero: fatal: unable to access 'https://***@git.example/r.git/': refused");
}

TEST(RecordUserDisable, IsAHardStopThatKeepsTheRemote) {
  SyncSettings s = enabled(3);
  s.next_retry_after_ts = "2099-01-01T00:00:00Z";
  s.recovered_aborts = 2;
  s.remind_after_ts = "2026-01-01T00:00:00Z";
  record_user_disable(s, "2026-05-24T12:00:00Z");
  EXPECT_EQ(s.state, SyncState::Failing);
  EXPECT_EQ(s.last_failure_reason, "user-disabled");
  EXPECT_EQ(s.last_failure_ts, "2026-05-24T12:00:00Z");
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.next_retry_after_ts);
  EXPECT_EQ(s.remote_url, "https://example.invalid/r.git");
  EXPECT_EQ(s.recovered_aborts, 2u);
  EXPECT_EQ(s.remind_after_ts, "2026-01-01T00:00:00Z");
}

using SyncScheduleHome = test::HomeTest;

// The stored schedule as a run of failures meets it, on a clock the test moves.
TEST_F(SyncScheduleHome, ClassifyGitResultWalksTheScheduleOnTheStoredSettings) {
  ASSERT_TRUE(write_sync_settings(enabled()));
  std::string now = "2026-05-24T12:00:00Z";
  SyncClock clock = [&now] { return now; };
  const GitResult down = nonzero("fatal: could not read from remote repository\n");

  classify_git_result(down, clock);
  SyncSettings s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:01:00Z");
  EXPECT_TRUE(is_backoff_active(s, "2026-05-24T12:00:59Z"));
  EXPECT_FALSE(is_backoff_active(s, "2026-05-24T12:01:00Z"));

  now = "2026-05-24T12:01:00Z";
  classify_git_result(down, clock);
  s = read_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 2u);
  EXPECT_EQ(s.next_retry_after_ts, "2026-05-24T12:06:00Z");

  now = "2026-05-24T12:06:00Z";
  classify_git_result(GitResult(""), clock);
  s = read_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.next_retry_after_ts);
  EXPECT_EQ(s.remote_url, "https://example.invalid/r.git");
}

}  // namespace
}  // namespace tamsel
