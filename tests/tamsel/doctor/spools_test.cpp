#include "tamsel/doctor/spools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/perch/home.hpp"
#include "common/messaging/spool.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

using DoctorSpools = HomeTest;

TEST(SpoolWarning, RoundsKilobytesHalfToEven) {
  struct Case {
    std::int64_t size;
    std::int64_t kb;
  };
  for (const Case& c : {Case{614400, 600}, Case{512001, 500}, Case{512, 0}, Case{1536, 2},
                        Case{2560, 2}, Case{1535, 1}, Case{0, 0}}) {
    EXPECT_EQ(spool_warning(7, c.size), fmt::format("7 messages, {}KB -- consider draining", c.kb))
        << c.size;
  }
}

// Rows are put straight into the database: a hundred spool writes would
// each touch the marker and commit on their own.
void fill(const fs::path& perch, int count, std::int64_t total) {
  auto db = open_spool_at(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int i = 0; i < count; ++i) {
    const std::int64_t size = total / count + (i < total % count ? 1 : 0);
    const std::string sql =
        fmt::format("INSERT INTO messages (from_id, body, created_at, delivered) "
                    "VALUES ('a', '{}', 0, {})",
                    std::string(static_cast<std::size_t>(size), 'x'), i % 2);
    ASSERT_TRUE(db->exec(sql.c_str()));
  }
  ASSERT_TRUE(db->exec("COMMIT"));
}

TEST_F(DoctorSpools, LimitsCountEveryRowDeliveredOrNot) {
  const fs::path root = tamselery_dir();
  fill(make_perch(root / "at-limit"), 100, 512000);
  fill(make_perch(root / "many"), 101, 101);
  fill(make_perch(root / "big"), 2, 512001);
  make_perch(root / "s1" / "nested" / "s1-psyche", TestPerch{}.with_state("psyche"));
  DiagRows rows = check_spool_capacity(false);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (DiagRows{
                      {"spool:big", DiagStatus::Warn, "2 messages, 500KB -- consider draining"},
                      {"spool:many", DiagStatus::Warn, "101 messages, 0KB -- consider draining"},
                  }));
  EXPECT_TRUE(fs::exists(root / "s1" / "nested" / "s1-psyche" / "spool.db"));  // made on the way
}

TEST_F(DoctorSpools, AnUnreadableSpoolFailsAndFixMovesItAside) {
  const fs::path perch = make_perch(tamselery_dir() / "s1");
  EXPECT_EQ(check_spool_capacity(false),
            (DiagRows{{"spool capacity", DiagStatus::Pass, "all spools within limits"}}));
  // The WAL stays between connections; a damaged file comes without one.
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) fs::remove(perch / name);
  std::ofstream(perch / "spool.db") << std::string(4096, 'x');
  const std::string named = (perch / "spool.db").native() + ": file is not a database";
  EXPECT_EQ(check_spool_capacity(false),
            (DiagRows{{"spool:s1", DiagStatus::Fail,
                       "unreadable spool: " + named + " (pass --fix to move it aside)"}}));

  const DiagRows fixed = check_spool_capacity(true);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].status, DiagStatus::Warn);
  EXPECT_TRUE(fixed[0].detail.starts_with("unreadable spool: " + named +
                                          " -- moved aside to spool.db.corrupt-"))
      << fixed[0].detail;
  EXPECT_TRUE(spool_message_at(perch, "a", "hello"));  // a fresh spool takes the next message
  EXPECT_EQ(check_spool_capacity(false)[0].name, "spool capacity");
}

}  // namespace
}  // namespace tamsel::test
