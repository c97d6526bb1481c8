/*
 * Tests the perch lookups against a scratch home. It covers listing the perch tree, checking
 * whether a perch's recorded listener is online, reading and writing a wrapper pid file, and
 * deciding when a perch folder may be removed. Each test builds folders and records under the
 * fixture's tree with make_perch, then compares the function's answer case by case. The
 * empty-enumeration test expects no perches, so each test starts from a tree without any.
 */
#include "common/perch/perches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_perch;
using test::TestPerch;

// Fixture that hands every test the root of the perch tree as `tree`.
class Perches : public test::HomeTest {
 protected:
  fs::path tree = tamselery_dir();
};

// Names the folder that holds the perch folder. A flat perch such as tree/alpha gives "tamselery",
// and tree/alpha/nested/alpha-w1 gives "nested".
std::string where(const PerchEntry& e) { return e.path.parent_path().filename().string(); }

// Only readable records are listed. Invalid JSON, a pid of -5, a nested perch two levels down, the
// .registry file and any folder reached through a symlink all drop out. A folder whose own
// info.json is gone still yields its nested perch.
TEST_F(Perches, EnumerationListsReadableRecordsNestedOnesAfterTheirParent) {
  make_perch(tree / "alpha");
  make_perch(tree / "alpha" / "nested" / "alpha-w1");
  make_perch(tree / "alpha" / "nested" / "alpha-psyche");
  make_perch(tree / "alpha-psyche");  // the nested one wins
  make_perch(tree / "beta", TestPerch().with_id("someone-else"));
  fs::create_directories(tree / "bad");
  std::ofstream(tree / "bad" / "info.json") << "{not valid json";
  make_perch(tree / "noinfo" / "nested" / "noinfo-w2");
  fs::remove(tree / "noinfo" / "info.json");
  make_perch(tree / "badpid", TestPerch().with_pid("-5"));
  make_perch(tree / "deep" / "nested" / "deep-w1");
  make_perch(tree / "deep" / "nested" / "deep-w1" / "nested" / "deep-w1-w1");  // one level only
  std::ofstream(tree / ".registry") << "";
  // Links are passed over: what callers do to a perch never reaches elsewhere.
  const fs::path elsewhere = scratch.root() / "elsewhere";
  make_perch(elsewhere / "linked");
  make_perch(elsewhere / "away" / "nested" / "away-w1");
  fs::create_directory_symlink(elsewhere / "linked", tree / "linked");
  make_perch(tree / "away");
  fs::create_directory_symlink(elsewhere / "away" / "nested", tree / "away" / "nested");

  auto perches = enumerate_perches();
  std::vector<std::string> seen;
  for (const auto& e : perches) seen.push_back(e.id + "@" + where(e));
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  // Sorted first, because the order among siblings is not what this compares. Only the set of
  // id@folder pairs is checked here.
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"alpha-psyche@nested", "alpha-w1@nested", "alpha@tamselery",
                                      "away@tamselery", "beta@tamselery", "deep-w1@nested",
                                      "noinfo-w2@nested"}));

  // Position of a key in enumeration order, or seen.size() when it is absent.
  auto at = [&](const std::string& key) {
    return std::find(seen.begin(), seen.end(), key) - seen.begin();
  };
  auto alpha = at("alpha@tamselery");
  // Both nested perches of alpha come directly after it, at alpha+1 and alpha+2, so the larger of
  // the two positions is alpha+2.
  EXPECT_EQ(std::max(at("alpha-w1@nested"), at("alpha-psyche@nested")), alpha + 2);
  // The listed id comes from the folder name ("beta"), while the record keeps its own tamsel_id.
  EXPECT_EQ(perches[static_cast<std::size_t>(at("beta@tamselery"))].info.tamsel_id, "someone-else");
}

TEST_F(Perches, EnumerationOfNothingIsEmpty) { EXPECT_TRUE(enumerate_perches().empty()); }

TEST_F(Perches, OnlineNeedsReadyAndALiveOrBusyListener) {
  const auto listener = test::StandIn::listener({"live", "unready", "me-psyche", "late"});
  // A live process that is no listener, whose pid makes the "reused" case.
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  const std::string sleep_pid = std::to_string(unrelated.pid());
  struct Case {
    const char* id;
    TestPerch perch;
    bool online;
  };
  // The text pid "BUSY" counts as online without a process. A pid equal to the largest 32-bit
  // value, a non-number, or an unready perch does not.
  const Case cases[] = {
      {"live", TestPerch().with_pid(listener.pid("live")), true},
      {"busy", TestPerch().with_pid("\"BUSY\""), true},
      {"nopid", TestPerch().with_pid("4294967295"), false},
      {"unready", TestPerch().with_pid(listener.pid("unready")).not_ready(), false},
      {"badpid", TestPerch().with_pid("true"), false},
      // The listener's id taken by another process, or by the listener of
      // another id: not its listener.
      {"reused", TestPerch().with_pid(sleep_pid), false},
      {"other", TestPerch().with_pid(listener.pid("live")), false},
  };
  for (const auto& c : cases) {
    make_perch(tree / c.id, c.perch);
    EXPECT_EQ(is_perch_online(c.id), c.online) << c.id;
  }
  EXPECT_FALSE(is_perch_online("missing"));
  // An id that climbs out of the tree is refused like a missing one.
  EXPECT_FALSE(is_perch_online("../vmr"));

  // A process that started days after its record was written is another
  // one; minutes after, by a clock stepped since, it is the one.
  make_perch(tree / "late", TestPerch().with_pid(listener.pid("late")));
  EXPECT_TRUE(is_perch_online("late"));
  // Ten minutes between the record and the process start still matches, but 48 hours does not.
  test::set_age(tree / "late" / "info.json", 10min);
  EXPECT_TRUE(is_perch_online("late"));
  test::set_age(tree / "late" / "info.json", 48h);
  EXPECT_FALSE(is_perch_online("late"));

  auto nested = make_perch(tree / "me" / "nested" / "me-psyche",
                           TestPerch().with_pid(listener.pid("me-psyche")));
  EXPECT_TRUE(is_perch_online_at(nested));
  EXPECT_FALSE(is_perch_online("me-psyche")) << "by id, only the flat place is looked at";
}

// The wrapper pid file is read as one unsigned number and must name a process that is a wrapper.
TEST_F(Perches, WrapperLivesWhileItsPidFileNamesItsWrapper) {
  const auto wrapper = test::StandIn::wrapper({"me"});
  const auto listener = test::StandIn::listener({"me"});
  const std::string pid = wrapper.pid();
  struct Case {
    std::string text;
    bool alive;
  };
  // Surrounding blanks, a leading plus and a trailing CRLF are accepted. A sign of minus,
  // 4294967296 (one past the 32-bit range), 4294967295, empty text and trailing letters are
  // refused.
  const Case cases[] = {
      {pid, true},
      {pid + "\n", true},
      {" +" + pid + " \r\n", true},
      {"not-a-number", false},
      {"-" + pid, false},
      {"4294967296", false},
      {"4294967295", false},
      {"", false},
      {pid + "x", false},
      {listener.pid(), false},  // alive, but no wrapper
  };
  auto pid_file = status_dir() / ".psyche-wrapper-me.pid";
  for (const auto& c : cases) {
    // Truncated on each pass so every case reads only its own text.
    std::ofstream(pid_file, std::ios::trunc) << c.text;
    EXPECT_EQ(is_wrapper_alive("me"), c.alive) << '"' << c.text << '"';
  }
  fs::remove(pid_file);
  EXPECT_FALSE(is_wrapper_alive("me"));
  EXPECT_FALSE(is_wrapper_alive("../status/.psyche-wrapper-me"));
}

TEST_F(Perches, TheWrapperPidFileHoldsTheBarePid) {
  ASSERT_TRUE(write_wrapper_pid_file(test::id("me"), 4242));
  EXPECT_EQ(*psyche_wrapper_pid_file(test::id("me")), status_dir() / ".psyche-wrapper-me.pid");
  std::ifstream in(status_dir() / ".psyche-wrapper-me.pid");
  // The file holds the digits alone, with no trailing newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4242");
  // The pid file takes a parsed id only; these texts are refused where they are parsed.
  EXPECT_FALSE(AgentId::parse_name("../me"));
  EXPECT_FALSE(AgentId::parse_name("a/b"));
}

// A folder without info.json is kept for a grace window measured in whole seconds. At 29.9 s it
// truncates to 29 and is kept; at 30 s it may go. A modification time in the future also lets it
// go, as do a folder with a record and a path that does not exist.
TEST_F(Perches, RemovalWaitsOutTheGraceWindowOfARecordlessPerch) {
  auto young = tree / "young";
  fs::create_directories(young);
  EXPECT_FALSE(safe_to_remove(young));
  test::set_age(young, 29900ms);
  EXPECT_FALSE(safe_to_remove(young)) << "29.9 s counts as 29";
  test::set_age(young, 30s);
  EXPECT_TRUE(safe_to_remove(young));
  test::set_age(young, -1h);
  EXPECT_TRUE(safe_to_remove(young)) << "a time in the future";

  auto recorded = tree / "recorded";
  fs::create_directories(recorded);
  std::ofstream(recorded / "info.json") << "{}";
  EXPECT_TRUE(safe_to_remove(recorded));
  EXPECT_TRUE(safe_to_remove(tree / "gone"));
}

}  // namespace
}  // namespace tamsel
