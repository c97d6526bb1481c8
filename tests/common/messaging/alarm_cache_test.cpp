#include "common/messaging/alarm_cache.hpp"

#include <gtest/gtest.h>

#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/time.hpp"
#include "support/agent_id.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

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

}  // namespace
}  // namespace tamsel
