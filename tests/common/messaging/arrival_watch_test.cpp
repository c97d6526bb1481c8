#include "common/messaging/arrival_watch.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include "common/perch/atomic_write.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

bool readable(const ArrivalWatch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(ArrivalWatch, SaysWhenAMessageMayHaveComeAndOnlyThen) {
  test::ScratchHome scratch;
  const fs::path perch = scratch.root() / "perch";
  ASSERT_FALSE(create_folders(perch));
  ArrivalWatch watch(perch);
  ASSERT_GE(watch.fd(), 0);
  EXPECT_TRUE(watch.arrived()) << "whatever came before the watch";
  EXPECT_FALSE(watch.arrived());

  // Spooled: the marker is set (made, or opened again when it is there).
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(spool_message_at(perch, "alice", "hello"));
    EXPECT_TRUE(readable(watch));
    EXPECT_TRUE(watch.arrived()) << "round " << round;
    EXPECT_FALSE(watch.arrived());
  }

  // What else happens in a perch is no news: its own record rewritten, the
  // spool read and marked.
  ASSERT_TRUE(atomic_write_string(perch / "info.json", "{}"));
  auto rows = peek_all_at(perch);
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const SpoolRow& row : *rows) ids.push_back(row.id);
  ASSERT_TRUE(mark_delivered_at(perch, ids));
  EXPECT_FALSE(watch.arrived());

  // An inbox made after the watch began is news, and then watched.
  ASSERT_FALSE(create_folders(inbox_dir_at(perch)));
  EXPECT_TRUE(watch.arrived());
  EXPECT_FALSE(watch.arrived());
  ASSERT_TRUE(atomic_write_string(inbox_dir_at(perch) / "1-1.msg", "dropped by hand"));
  EXPECT_TRUE(watch.arrived());
  write_to_inbox_at(perch, "dave", "written");
  EXPECT_TRUE(watch.arrived());
  EXPECT_FALSE(watch.arrived());

  // A perch made anew: the old watch went with the old folder.
  fs::remove_all(perch);
  ASSERT_FALSE(create_folders(perch));
  EXPECT_TRUE(watch.arrived());
  ASSERT_TRUE(spool_message_at(perch, "alice", "in the new perch"));
  EXPECT_TRUE(watch.arrived());
}

}  // namespace
}  // namespace tamsel
