/*
 * Tests how alarms fire. fire_expired_inline sends each due alarm to the listener's spool as a
 * message built by timed_pulse_body, and returns the number fired and the remaining alarms in
 * their order. drain_due_into_cache fires the cache's due entries and rewrites the alarm file,
 * keeping entries added to the file since the cache was read. The FireErrors object `said` is
 * shared across calls so that each spool failure is reported once. The tests also cover retries on
 * a later drain, leaving the file alone when nothing fires, and trace output.
 */
#include "common/messaging/alarm_fire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "platform/file_times.hpp"
#include "support/agent_id.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class AlarmFire : public test::HomeTest {
 protected:
  static std::vector<SpoolRow> spooled(const std::string& id) {
    // A spool that cannot be read counts as empty.
    return peek_all_at(*resolve_perch_root(test::id(id))).value_or(std::vector<SpoolRow>{});
  }
  fs::path list() const { return *alarm_file("pem"); }
  // `said` lives for the whole test, so a failure already reported stays silent on later calls.
  FireErrors said;
};

TEST_F(AlarmFire, TheBodyNamesBothTimesAndTheMessage) {
  EXPECT_EQ(timed_pulse_body("2026-03-29T15:30:00+02:00", "2026-03-29T15:30:04+02:00",
                             "Review PR #42"),
            "TIMED PULSE (target=2026-03-29T15:30:00+02:00; fired=2026-03-29T15:30:04+02:00): "
            "Review PR #42");
}

TEST_F(AlarmFire, DueEntriesGoToTheSpoolAndTheRestStayInOrder) {
  const std::int64_t now = now_epoch();
  const AlarmList entries{{now + 3600, "later"}, {now - 60, "past"}, {now + 7200, "latest"},
                          {-5, "before 1970"}};
  FireOutcome outcome = fire_expired_inline(entries, test::id("fresh"), said);
  EXPECT_EQ(outcome.fired, 2u);
  EXPECT_EQ(outcome.remaining, (AlarmList{{now + 3600, "later"}, {now + 7200, "latest"}}));

  std::vector<SpoolRow> rows = spooled("fresh");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "fresh");
  // The fired time varies, so only the target part of the body is checked exactly.
  const std::string target = "TIMED PULSE (target=" + format_local_iso(now - 60) + "; fired=";
  EXPECT_TRUE(rows[0].body.starts_with(target)) << rows[0].body;
  EXPECT_TRUE(rows[0].body.ends_with("): past")) << rows[0].body;
  EXPECT_TRUE(rows[1].body.starts_with("TIMED PULSE (target=1969-12-31T23:59:55+00:00; fired="))
      << rows[1].body;
}

// Each failing alarm is said once, two equal ones each; the next step, which
// fails them as before, says nothing.
TEST_F(AlarmFire, AFailedSpoolWriteIsSaidOnceAndTheAlarmStays) {
  fs::create_directories(tamselery_dir());
  // A file named "blocked" sits where the perch folder for the id "blocked" would go, so every
  // spool write for it fails.
  std::ofstream(tamselery_dir() / "blocked") << "a file where the perch should be";
  const std::int64_t now = now_epoch();
  // Three entries are due, two of them equal; "later" is not yet due.
  const AlarmList entries{{1, "kept"}, {now + 600, "later"}, {2, "also"}, {1, "kept"}};
  CaptureStderr();
  FireOutcome outcome = fire_expired_inline(entries, test::id("blocked"), said);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(outcome.fired, 0u);
  EXPECT_EQ(outcome.remaining, entries);
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for blocked: ")) << err;
  // There is one line per failing due entry, so the two equal alarms each count: three in all.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);

  CaptureStderr();
  // With the same `said`, the repeated failures print nothing.
  EXPECT_EQ(fire_expired_inline(entries, test::id("blocked"), said).remaining, entries);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A spool that is no database loses no alarm: the drain keeps it in the
// list, and a later drain, once the spool takes it, fires it.
TEST_F(AlarmFire, AnAlarmTheSpoolRefusedFiresAtALaterDrain) {
  const fs::path perch = *resolve_perch_root(test::id("pem"));
  fs::create_directories(perch);
  std::ofstream(perch / "spool.db") << "not a database, not even close to one: just text";
  const std::int64_t now = now_epoch();
  ASSERT_TRUE(append_alarm(list(), {now - 5, "due"}));
  AlarmList cache = load_with_mtime(list()).entries;
  CaptureStderr();
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  EXPECT_NE(GetCapturedStderr().find("[FIRE-ERROR] spool write failed for pem: "),
            std::string::npos);
  EXPECT_EQ(cache, (AlarmList{{now - 5, "due"}}));
  EXPECT_EQ(load_with_mtime(list()).entries, cache);

  // With the broken file gone, the next drain can spool the alarm.
  fs::remove(perch / "spool.db");
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  EXPECT_TRUE(cache.empty());
  EXPECT_TRUE(load_with_mtime(list()).entries.empty());
  ASSERT_EQ(spooled("pem").size(), 1u);
  EXPECT_TRUE(spooled("pem")[0].body.ends_with("): due"));
}

TEST_F(AlarmFire, DrainRewritesTheListOnlyWhenSomethingFired) {
  AlarmList cache;
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  // An empty cache leaves the alarm file uncreated.
  EXPECT_FALSE(fs::exists(list())) << "an empty cache writes nothing";

  const std::int64_t now = now_epoch();
  cache = {{now - 5, "fire-me"}, {now + 450, "stay"}};
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  EXPECT_EQ(cache, (AlarmList{{now + 450, "stay"}}));
  EXPECT_EQ(load_with_mtime(list()).entries, cache);
  ASSERT_EQ(spooled("pem").size(), 1u);

  // An old modification time shows whether a later drain rewrote the file.
  const auto old = platform::FileTime(std::chrono::seconds(1'600'000'000));
  ASSERT_TRUE(platform::set_modified_time(list(), old));
  const std::string before = *read_text_file(list());
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  EXPECT_EQ(*read_text_file(list()), before);
  EXPECT_EQ(platform::file_times(list())->modified, old) << "nothing due: file untouched";
}

TEST_F(AlarmFire, DrainKeepsWhatWasAddedAfterTheCacheWasRead) {
  const std::int64_t now = now_epoch();
  ASSERT_TRUE(append_alarm(list(), {now - 1, "due"}));
  AlarmList cache = load_with_mtime(list()).entries;
  // One entry appended after the read is in the future and one is due; the drain fires both due
  // entries and keeps the future one.
  ASSERT_TRUE(append_alarm(list(), {now + 600, "added meanwhile"}));
  ASSERT_TRUE(append_alarm(list(), {now - 2, "due too"}));

  drain_due_into_cache(cache, test::id("pem"), list(), said);
  EXPECT_EQ(cache, (AlarmList{{now + 600, "added meanwhile"}}));
  EXPECT_EQ(load_with_mtime(list()).entries, cache);
  std::vector<SpoolRow> rows = spooled("pem");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].body.ends_with("): due"));
  EXPECT_TRUE(rows[1].body.ends_with("): due too"));
}

TEST_F(AlarmFire, TraceShowsEachStepOfADrain) {
  // VMR_TRACE=1 turns on the debug lines checked below.
  scratch.set_env("VMR_TRACE", "1");
  AlarmList cache{{1700000000, "first"}, {1700000100, "second"}};
  CaptureStderr();
  drain_due_into_cache(cache, test::id("pem"), list(), said);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[DRAIN-DEBUG] called with 2 entries\n"), std::string::npos) << err;
  EXPECT_NE(err.find(", entries: [(1700000000, \"first\"), (1700000100, \"second\")]\n"),
            std::string::npos);
  EXPECT_NE(err.find("[FIRE] epoch=1700000000 target=2023-11-14T22:13:20+00:00 message=first\n"),
            std::string::npos);
  EXPECT_NE(err.find("[FIRE] spooled to pem\n"), std::string::npos);
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=2, remaining=0\n"), std::string::npos);
  // A fully fired list is written as an empty array.
  EXPECT_EQ(*read_text_file(list()), "[]");
}

}  // namespace
}  // namespace tamsel
