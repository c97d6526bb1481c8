/*
 * Tests sweep_own_orphaned_workers, which takes an agent name, removes that agent's offline worker
 * perches and returns how many it removed. Each test builds perches under the tamselery folder
 * with make_perch, runs the sweep, and then checks the count and which folders remain. The
 * fixture's tree and nested fields point at the flat layout and the nested layout that the sweep
 * scans. The cases cover liveness by recorded pid, the "BUSY" marker, name prefixes, folders still
 * being created, symbolic links, and workers that still hold messages.
 */
#include "common/messaging/worker_sweep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/messaging/spool.hpp"
#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_perch;
using test::TestPerch;

class WorkerSweep : public test::HomeTest {
 protected:
  // tree is the tamselery folder in the scratch home, and nested is the folder inside me's own
  // perch where its workers live.
  fs::path tree = tamselery_dir();
  fs::path nested = tree / "me" / "nested";
};

TEST_F(WorkerSweep, RemovesOwnOfflineWorkersOnly) {
  const auto listener = test::StandIn::listener({"me-w2"});
  make_perch(tree / "me");
  make_perch(nested / "me-w1");                                         // dead pid
  make_perch(nested / "me-w2", TestPerch().with_pid(listener.pid()));  // alive
  make_perch(nested / "me-w3", TestPerch().not_ready());           // dead, not ready
  make_perch(nested / "me-w4", TestPerch().with_pid("\"BUSY\""));  // busy: online
  make_perch(nested / "me-psyche");                                // no worker
  make_perch(tree / "me-w7", TestPerch().not_ready());             // older flat layout
  make_perch(tree / "me-w2x-w1");                                  // shares the prefix
  make_perch(tree / "me-wolf");
  make_perch(tree / "me-psyche");
  make_perch(tree / "other" / "nested" / "other-w1");

  // The four perches removed are the four checked in the loop below. me-w2x-w1 goes even though
  // its name begins like the live me-w2. me-wolf and me-psyche stay, and so does the other agent's
  // tree.
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 4u);
  for (auto gone : {nested / "me-w1", nested / "me-w3", tree / "me-w7", tree / "me-w2x-w1"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (auto kept : {tree / "me", nested / "me-w2", nested / "me-w4", nested / "me-psyche",
                    tree / "me-wolf", tree / "me-psyche", tree / "other/nested/other-w1"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // A second sweep finds nothing left to take, and an agent with no perches yields 0 rather than
  // an error.
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(sweep_own_orphaned_workers("nobody"), 0u);
}

TEST_F(WorkerSweep, SparesAWorkerBeingCreated) {
  auto fresh = nested / "me-w5";
  // A bare folder with no info.json, as a worker looks while it is being set up.
  fs::create_directories(fresh);
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_TRUE(fs::exists(fresh));
  // The same folder, backdated by 31 seconds, now counts as an orphan and is removed.
  test::set_age(fresh, 31s);
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 1u);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(WorkerSweep, NeverFollowsALinkOutOfTheTree) {
  auto outside = scratch.root() / "outside";
  make_perch(outside / "victim-w1");
  make_perch(outside / "nested" / "me-w1");
  fs::create_directories(nested);
  // These links sit inside the tree and point at perches outside it: a worker name under nested, a
  // worker name in the flat layout, and the agent you, whose whole perch is a link.
  fs::create_directory_symlink(outside / "victim-w1", nested / "me-w8");
  fs::create_directory_symlink(outside / "victim-w1", tree / "me-w9");
  fs::create_directory_symlink(outside, tree / "you");

  // No link is counted or followed, so both perches outside keep their info.json.
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(sweep_own_orphaned_workers("you"), 0u) << "its perch is a link";
  EXPECT_TRUE(fs::exists(outside / "victim-w1" / "info.json"));
  EXPECT_TRUE(fs::exists(outside / "nested" / "me-w1" / "info.json"));
}

// An offline worker that still holds a message, spooled or dropped in its
// inbox, is no orphan to remove: the sweep leaves it whole, and takes it
// once what it held has been taken.
TEST_F(WorkerSweep, KeepsAWorkerThatHoldsMessages) {
  make_perch(tree / "me");
  const fs::path spooled = make_perch(nested / "me-w1", TestPerch().not_ready());
  // The message from boss is spooled at me-w1, so that worker holds one spooled message.
  ASSERT_TRUE(spool_message_at(spooled, "boss", "still for you"));
  const fs::path dropped = make_perch(tree / "me-w2", TestPerch().not_ready());
  fs::create_directories(dropped / "inbox");
  // A file in the inbox folder is the other way a worker can hold a message.
  std::ofstream(dropped / "inbox" / "1-1.msg") << "dropped";

  // Both workers hold something, so nothing is removed and both messages stay where they were.
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(peek_all_at(spooled).value_or(std::vector<SpoolRow>{}).size(), 1u);
  EXPECT_TRUE(fs::exists(dropped / "inbox" / "1-1.msg"));

  // After the spool is drained and the inbox file is deleted, both workers are plain offline
  // orphans, and one sweep takes both.
  ASSERT_EQ(drain_all_at(spooled).value_or(std::vector<SpoolRow>{}).size(), 1u);
  fs::remove(dropped / "inbox" / "1-1.msg");
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 2u);
  EXPECT_FALSE(fs::exists(spooled));
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
}  // namespace tamsel
