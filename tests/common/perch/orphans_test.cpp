/*
 * Tests soft_stop_perch. It takes a perch offline by removing its marker files, keeping info.json,
 * spool.db and every entry of its inbox. If the inbox is a link to an outside folder, that
 * folder's contents are kept. A perch that does not exist is left alone.
 */
#include "common/perch/orphans.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

class Orphans : public test::HomeTest {
 protected:
  fs::path tree = tamselery_dir();
};

TEST_F(Orphans, SoftStopTakesThePerchOfflineAndKeepsItsData) {
  auto perch = make_perch(tree / "me");
  // Of these, only spool.db is expected to remain afterwards.
  for (const char* name : {"poison", ".idle-ready", ".has-messages", "spool.db"}) {
    std::ofstream(perch / name) << "x";
  }
  fs::create_directories(perch / "inbox" / "d.msg");
  // These names probe the .msg suffix: a folder named d.msg, an upper-case suffix, dot names and a
  // .bak ending. All must be kept.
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
  // The inbox is replaced by a link to the outside folder, which holds keep.msg.
  fs::create_directory_symlink(outside, linked / "inbox");
  soft_stop_perch(linked);
  EXPECT_TRUE(fs::exists(outside / "keep.msg")) << "an inbox that links elsewhere stays";

  soft_stop_perch(tree / "missing");  // nothing there: nothing happens
}

}  // namespace
}  // namespace tamsel
