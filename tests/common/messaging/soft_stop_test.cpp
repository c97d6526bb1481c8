#include "common/messaging/soft_stop.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

class SoftStop : public test::HomeTest {
 protected:
  fs::path tree = tamselery_dir();
};

TEST_F(SoftStop, TakesThePerchOfflineAndKeepsItsData) {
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
  // The inbox keeps every message file: the perch's agent has not had them,
  // and the marker stays for the hooks while they wait.
  EXPECT_EQ(left, (std::vector<std::string>{".has-messages", "inbox", "inbox/..msg", "inbox/.msg",
                                            "inbox/a.msg", "inbox/b.txt", "inbox/c.MSG",
                                            "inbox/d.msg", "inbox/e.msg.bak", "info.json",
                                            "spool.db"}));

  auto linked = make_perch(tree / "linked");
  fs::create_directory_symlink(outside, linked / "inbox");
  soft_stop_perch(linked);
  EXPECT_TRUE(fs::exists(outside / "keep.msg")) << "an inbox that links elsewhere stays";

  soft_stop_perch(tree / "missing");  // nothing there: nothing happens
}

// The markers of what waits go only while nothing does: a deferred row or a
// message in parts keeps `.has-messages` (a taken marker that a hook left
// becomes it), so that the hooks hand them out once the perch is up again.
TEST_F(SoftStop, KeepsTheMarkerWhileAnythingWaitsForTheHooks) {
  const struct {
    const char* what;
    bool waits;
  } cases[] = {{"nothing", false}, {"delivered row", false}, {"deferred row", true},
               {"message in parts", true}, {"spool that does not read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path perch = make_perch(tree / "pem");
    const std::string what = c.what;
    if (what == "delivered row" || what == "deferred row") {
      ASSERT_TRUE(spool_message_deferred_at(perch, "alice", "one"));
      if (what == "delivered row") {
        auto db = open_spool_at(perch);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 1"));
      }
    } else if (what == "message in parts") {
      std::ofstream(perch / kHookPartFile) << "row 1 9000 20000 s-1 part\n";
    } else if (what == "spool that does not read") {
      std::ofstream(perch / "spool.db") << "not a database";
    }
    for (const std::string_view marker : {std::string_view(".has-messages"), kTakenMarker}) {
      std::ofstream(perch / marker);
      soft_stop_perch(perch);
      EXPECT_EQ(fs::exists(perch / ".has-messages"), c.waits) << marker;
      EXPECT_FALSE(fs::exists(perch / kTakenMarker));
      EXPECT_FALSE(fs::exists(perch / "ready"));
    }
    fs::remove_all(perch);
  }
}

}  // namespace
}  // namespace tamsel
