#include "common/messaging/alarm_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/time.hpp"
#include "support/agent_id.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using AlarmCacheTest = test::HomeTest;

TEST_F(AlarmCacheTest, OnlyASelfListenerOwnsAlarms) {
  EXPECT_TRUE(AlarmCache::for_listener(test::id("pem")));
  for (std::string_view id : {"pem-psyche", "pem-w3", "x-spine", "x-touch"}) {
    EXPECT_FALSE(AlarmCache::for_listener(test::id(id))) << id;
  }
  // A text that is no id never reaches a listener: it is refused where it is parsed.
  for (std::string_view id : {"../pem", ""}) EXPECT_FALSE(AgentId::parse_name(id)) << id;
}

TEST_F(AlarmCacheTest, SeesEveryChangeOfTheFileBetweenSteps) {
  AlarmCache cache = *AlarmCache::for_listener(test::id("pem"));
  const auto path = *alarm_file("pem");
  cache.drain_due();
  EXPECT_EQ(cache.next_epoch(), std::nullopt);

  const std::int64_t now = now_epoch();
  ASSERT_TRUE(append_alarm(path, {now + 900, "later"}));
  cache.drain_due();
  EXPECT_EQ(cache.next_epoch(), now + 900);
  // Appended at once after the last read, within the same tick of the clock.
  ASSERT_TRUE(append_alarm(path, {now + 300, "sooner"}));
  ASSERT_TRUE(append_alarm(path, {now - 1, "due"}));
  cache.drain_due();
  EXPECT_EQ(cache.next_epoch(), now + 300);
  auto rows = peek_all_at(*resolve_perch_root(test::id("pem")));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().body.ends_with("): due"));
  EXPECT_EQ(load_with_mtime(path).entries,
            (AlarmList{{now + 900, "later"}, {now + 300, "sooner"}}));
}

// A spool that refuses the alarm's message step after step: the alarm stays,
// its failure is said once, again when it fails otherwise, and it fires once
// the spool takes it.
TEST_F(AlarmCacheTest, AnAlarmTheSpoolKeepsRefusingIsSaidOnceAndFiresLater) {
  AlarmCache cache = *AlarmCache::for_listener(test::id("pem"));
  const auto path = *alarm_file("pem");
  const fs::path perch = *resolve_perch_root(test::id("pem"));
  fs::create_directories(perch);
  std::ofstream(perch / "spool.db") << "not a database, not even close to one: just text";
  const std::int64_t now = now_epoch();
  ASSERT_TRUE(append_alarm(path, {now - 5, "due"}));
  const auto errors = [](const std::string& err) {
    std::size_t count = 0;
    for (auto at = err.find("[FIRE-ERROR]"); at != std::string::npos;
         at = err.find("[FIRE-ERROR]", at + 1)) {
      ++count;
    }
    return count;
  };

  CaptureStderr();
  for (int step = 0; step < 4; ++step) cache.drain_due();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(errors(err), 1u) << err;
  EXPECT_NE(err.find("[FIRE-ERROR] spool write failed for pem: "), std::string::npos) << err;
  EXPECT_EQ(cache.next_epoch(), std::nullopt) << "due, so none still to come";
  EXPECT_EQ(load_with_mtime(path).entries, (AlarmList{{now - 5, "due"}}));

  // Another failure is said, once.
  fs::remove(perch / "spool.db");
  fs::create_directories(perch / "spool.db");
  CaptureStderr();
  for (int step = 0; step < 3; ++step) cache.drain_due();
  err = GetCapturedStderr();
  EXPECT_EQ(errors(err), 1u) << err;

  fs::remove(perch / "spool.db");
  CaptureStderr();
  cache.drain_due();
  cache.drain_due();
  EXPECT_EQ(errors(GetCapturedStderr()), 0u);
  auto rows = peek_all_at(perch);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().body.ends_with("): due"));
  EXPECT_TRUE(load_with_mtime(path).entries.empty());
}

}  // namespace
}  // namespace tamsel
