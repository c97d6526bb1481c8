#include "common/perch/orphans.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_perch;
using test::TestPerch;

class Orphans : public test::HomeTest {
 protected:
  fs::path tree = tamselery_dir();
  fs::path nested = tree / "me" / "nested";
};

TEST_F(Orphans, SweepRemovesOwnOfflineWorkersOnly) {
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

  EXPECT_EQ(sweep_own_orphaned_workers("me"), 4u);
  for (auto gone : {nested / "me-w1", nested / "me-w3", tree / "me-w7", tree / "me-w2x-w1"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (auto kept : {tree / "me", nested / "me-w2", nested / "me-w4", nested / "me-psyche",
                    tree / "me-wolf", tree / "me-psyche", tree / "other/nested/other-w1"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(sweep_own_orphaned_workers("nobody"), 0u);
}

TEST_F(Orphans, SweepSparesAWorkerBeingCreated) {
  auto fresh = nested / "me-w5";
  fs::create_directories(fresh);
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_TRUE(fs::exists(fresh));
  test::set_age(fresh, 31s);
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 1u);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Orphans, SweepNeverFollowsALinkOutOfTheTree) {
  auto outside = scratch.root() / "outside";
  make_perch(outside / "victim-w1");
  make_perch(outside / "nested" / "me-w1");
  fs::create_directories(nested);
  fs::create_directory_symlink(outside / "victim-w1", nested / "me-w8");
  fs::create_directory_symlink(outside / "victim-w1", tree / "me-w9");
  fs::create_directory_symlink(outside, tree / "you");

  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(sweep_own_orphaned_workers("you"), 0u) << "its perch is a link";
  EXPECT_TRUE(fs::exists(outside / "victim-w1" / "info.json"));
  EXPECT_TRUE(fs::exists(outside / "nested" / "me-w1" / "info.json"));
}

TEST_F(Orphans, SoftStopTakesThePerchOfflineAndKeepsItsData) {
  auto perch = make_perch(tree / "me");
  for (const char* name : {"poison", ".idle-ready", ".has-messages", "spool.db"}) {
    std::ofstream(perch / name) << "x";
  }
  fs::create_directories(perch / "inbox" / "d.msg");
  for (const char* name : {"a.msg", "b.txt", ".msg", "c.MSG", "e.msg.bak", "..msg"}) {
    std::ofstream(perch / "inbox" / name) << "x";
  }
  auto outside = scratch.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.msg") << "x";

  soft_stop_perch(perch);

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(perch)) {
    left.push_back(fs::relative(e.path(), perch).string());
  }
  std::sort(left.begin(), left.end());
  // The inbox keeps every message file: the perch's agent has not had them.
  EXPECT_EQ(left, (std::vector<std::string>{"inbox", "inbox/..msg", "inbox/.msg", "inbox/a.msg",
                                            "inbox/b.txt", "inbox/c.MSG", "inbox/d.msg",
                                            "inbox/e.msg.bak", "info.json", "spool.db"}));

  auto linked = make_perch(tree / "linked");
  fs::create_directory_symlink(outside, linked / "inbox");
  soft_stop_perch(linked);
  EXPECT_TRUE(fs::exists(outside / "keep.msg")) << "an inbox that links elsewhere stays";

  soft_stop_perch(tree / "missing");  // nothing there: nothing happens
}

}  // namespace
}  // namespace tamsel
