/*
 * Tests collect, which walks the tamselery folder and each Self's nested folder and judges every
 * perch online or offline. A stale perch is demoted by deleting its ready marker, folders without
 * a readable record are counted as orphans after a grace period, and rows can be filtered by
 * project. Rows come in id order, and online_count counts live perches even when the mode or
 * filter hides them. It also tests is_nested_perch and group_by_parent, which places each row
 * under its Self or among the orphans.
 */
#include "common/tracked/list_filter.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/perch/home.hpp"
#include "common/perch/orphan_grace.hpp"
#include "common/messaging/spool.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

// Ids of the rows in their given order, for comparing listings.
std::vector<std::string> ids(const std::vector<PerchRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

class Collect : public test::HomeTest {
 protected:
  // Resets the grace override so that a test setting it to zero does not leak into the next one.
  void TearDown() override { list_orphan_grace_override().reset(); }

  fs::path root() const { return tamselery_dir(); }
  fs::path flat(const std::string& id) const { return root() / id; }
  fs::path nested(const std::string& self, const std::string& id) const {
    // A nested perch lives in a folder named nested under its Self's folder.
    return root() / self / "nested" / id;
  }
  // A record that names the listener of `id`; written after it started.
  TestPerch alive(const std::string& id) const { return TestPerch{}.with_pid(listener_.pid(id)); }
  // A record whose pid the tests treat as not running; with a ready marker it is stale, and
  // without one it is offline.
  static TestPerch dead() { return TestPerch{}.with_pid(std::to_string(test::dead_pid())); }

  // One listener per id, made with the fixture for each test, whose pids the alive records name.
  const test::StandIn listener_ = test::StandIn::listener(
      {"pemrose", "pemrose-psyche", "pemrose-w1", "tarvik", "tarvik-psyche", "other"});
};

// A live Self with its psyche and a worker, a stale perch, an offline one and
// a directory without a record.
TEST_F(Collect, JudgesEachPerchAndDemotesTheStaleOne) {
  make_perch(flat("pemrose"), alive("pemrose").with_state("live"));
  make_perch(nested("pemrose", "pemrose-psyche"), alive("pemrose-psyche").with_state("psyche"));
  make_perch(nested("pemrose", "pemrose-w1"), alive("pemrose-w1").with_state("working"));
  make_perch(flat("stale"), dead());
  make_perch(flat("resting"), dead().not_ready());
  fs::create_directories(flat("orphan"));

  // Default lists only online rows, All lists both, and Offline lists only offline rows;
  // online_count stays three in every mode.
  for (auto [mode, online, offline] :
       {std::tuple{ListMode::Default, std::vector<std::string>{"pemrose", "pemrose-psyche",
                                                               "pemrose-w1"},
                   std::vector<std::string>{}},
        std::tuple{ListMode::All, std::vector<std::string>{"pemrose", "pemrose-psyche",
                                                           "pemrose-w1"},
                   std::vector<std::string>{"resting", "stale"}},
        std::tuple{ListMode::Offline, std::vector<std::string>{},
                   std::vector<std::string>{"resting", "stale"}}}) {
    // Restores the ready marker each round, so every mode meets a stale perch and must demote it.
    std::ofstream(flat("stale") / "ready") << "";
    const PerchListing listing = collect(mode);
    EXPECT_EQ(ids(listing.online_rows), online) << static_cast<int>(mode);
    EXPECT_EQ(ids(listing.offline_rows), offline) << static_cast<int>(mode);
    EXPECT_EQ(listing.online_count, 3u);
    EXPECT_EQ(listing.orphan_count, 0u) << "a fresh directory is within the grace";
    EXPECT_FALSE(fs::exists(flat("stale") / "ready")) << "demoted whatever the mode";
  }

  const PerchListing all = collect(ListMode::All);
  ASSERT_EQ(all.offline_rows.size(), 2u);
  // resting comes first by name and is plainly offline, so it carries no note.
  EXPECT_EQ(all.offline_rows[0].note, "");
  EXPECT_FALSE(all.offline_rows[0].online);
  EXPECT_EQ(all.online_rows[0].path, flat("pemrose"));
  EXPECT_TRUE(all.online_rows[0].online);
  EXPECT_EQ(all.online_rows[0].note, "");
  // info_dump holds the record's JSON text.
  EXPECT_TRUE(all.online_rows[0].info_dump.starts_with("{\"tamsel_id\":\"pemrose\""));
  EXPECT_TRUE(fs::exists(flat("orphan"))) << "the collector never removes a directory";
}

TEST_F(Collect, AStalePerchCarriesItsNoteOnce) {
  make_perch(flat("stale"), dead());
  // The first listing demotes the stale perch and notes it; by the second the ready marker is
  // gone, so the perch is merely offline.
  const PerchListing first = collect(ListMode::Offline);
  ASSERT_EQ(first.offline_rows.size(), 1u);
  EXPECT_EQ(first.offline_rows[0].note, " (stale->offline)");
  const PerchListing second = collect(ListMode::Offline);
  ASSERT_EQ(second.offline_rows.size(), 1u);
  EXPECT_EQ(second.offline_rows[0].note, "") << "now plainly offline";
}

TEST_F(Collect, AliveByBusyMarkerOrByItsClaudeProcess) {
  // A BUSY marker in place of a pid counts as alive; a dead pid is outweighed by a running claude
  // parent, but not by a dead parent.
  make_perch(flat("busy"), TestPerch{}.with_pid("\"BUSY\""));
  const auto claude = test::StandIn::claude();
  make_perch(flat("owned"), dead().with_parent_pid(claude.number()));
  make_perch(flat("gone"), dead().with_parent_pid(test::dead_pid()));
  const PerchListing listing = collect(ListMode::All);
  EXPECT_EQ(ids(listing.online_rows), (std::vector<std::string>{"busy", "owned"}));
  EXPECT_EQ(ids(listing.offline_rows), (std::vector<std::string>{"gone"}));
}

TEST_F(Collect, ReadyWithoutARecordIsAnOrphanCandidateNotARow) {
  fs::create_directories(flat("half"));
  std::ofstream(flat("half") / "ready") << "";
  fs::create_directories(flat("empty"));
  // Under the default grace, fresh folders are not counted. With the grace at zero, a folder with
  // a ready marker but no record and an empty folder both count, yet produce no rows and are not
  // removed.
  EXPECT_EQ(collect(ListMode::All).orphan_count, 0u);
  list_orphan_grace_override() = 0;
  const PerchListing listing = collect(ListMode::All);
  EXPECT_TRUE(listing.online_rows.empty());
  EXPECT_TRUE(listing.offline_rows.empty());
  EXPECT_EQ(listing.orphan_count, 2u);
  EXPECT_TRUE(fs::exists(flat("half")));
  EXPECT_TRUE(fs::exists(flat("empty")));
}

TEST_F(Collect, AnOldEnoughOrphanCountsUnderTheDefaultGrace) {
  fs::create_directories(flat("old"));
  // The ages fall just past and just short of the default grace, so only old counts.
  test::set_age(flat("old"), std::chrono::seconds(LIST_ORPHAN_GRACE_SECS + 5));
  fs::create_directories(flat("young"));
  test::set_age(flat("young"), std::chrono::seconds(LIST_ORPHAN_GRACE_SECS - 10));
  EXPECT_EQ(collect(ListMode::Default).orphan_count, 1u);
}

TEST_F(Collect, ALiveWrapperProtectsItsSelfsDirectories) {
  fs::create_directories(flat("selftest-psyche"));
  fs::create_directories(nested("selftest", "selftest-w1"));
  fs::create_directories(flat("selftest"));
  std::ofstream(flat("selftest") / "info.json") << "not a record";
  const auto wrapper = test::StandIn::wrapper({"selftest"});
  // While the pid file names a running wrapper, its Self's folder with the unreadable record, the
  // flat psyche folder and the nested worker folder are all protected; removing the file lets all
  // three count.
  test::write_file(status_dir() / ".psyche-wrapper-selftest.pid", wrapper.pid() + "\n");
  list_orphan_grace_override() = 0;
  EXPECT_EQ(collect(ListMode::All).orphan_count, 0u);
  fs::remove(status_dir() / ".psyche-wrapper-selftest.pid");
  EXPECT_EQ(collect(ListMode::All).orphan_count, 3u);
}

// Of the orphans it counts, the listing tells apart the ones doctor --fix
// leaves: a Self with a record that does not read and a perch nested in it,
// and a top-level one that holds messages.
TEST_F(Collect, TheOrphansTheRepairKeepsAreCountedApart) {
  list_orphan_grace_override() = 0;
  fs::create_directories(flat("bare"));
  fs::create_directories(flat("mailed") / "inbox");
  std::ofstream(flat("mailed") / "inbox" / "1-1.msg") << "waiting";
  // queued gets a spooled message and then loses its record, which leaves an orphan that holds
  // messages.
  ASSERT_TRUE(spool_message_at(flat("queued"), "sender", "waiting"));
  fs::remove(flat("queued") / "info.json");
  fs::create_directories(flat("taken") / "nested" / "taken-w1");
  std::ofstream(flat("taken") / "info.json") << "not a record";
  const PerchListing listing = collect(ListMode::All);
  // The five orphans are bare, mailed, queued, taken and the nested taken-w1.
  EXPECT_EQ(listing.orphan_count, 5u);
  EXPECT_EQ(listing.orphans_kept, 4u) << "only bare is removed";
}

TEST_F(Collect, RowsComeInNameOrderFlatAndNestedMixed) {
  make_perch(flat("tarvik"), alive("tarvik"));
  make_perch(nested("tarvik", "tarvik-psyche"), alive("tarvik-psyche"));
  make_perch(flat("pemrose"), alive("pemrose"));
  make_perch(nested("pemrose", "pemrose-w1"), alive("pemrose-w1"));
  make_perch(nested("pemrose", "pemrose-psyche"), alive("pemrose-psyche"));
  make_perch(flat("pemrose-psyche"), alive("pemrose-psyche"));  // the older flat layout
  const PerchListing listing = collect(ListMode::Default);
  // Rows sort by id across both layouts; the two pemrose-psyche rows tie, and the flat one is
  // listed before the nested one.
  EXPECT_EQ(ids(listing.online_rows),
            (std::vector<std::string>{"pemrose", "pemrose-psyche", "pemrose-psyche", "pemrose-w1",
                                      "tarvik", "tarvik-psyche"}));
  EXPECT_EQ(listing.online_rows[1].path, flat("pemrose-psyche"));
  EXPECT_EQ(listing.online_rows[2].path, nested("pemrose", "pemrose-psyche"));
}

// A perch whose listener's id another program has taken is stale; a link
// to a folder outside the home is passed over, and nothing is written there.
TEST_F(Collect, ATakenPidIsStaleAndALinkIsNeverWrittenThrough) {
  // A running sleep holds a real pid that is not the perch's listener, so the reused perch is
  // stale.
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  make_perch(flat("reused"), TestPerch{}.with_pid(std::to_string(unrelated.pid())));
  const fs::path outside = scratch.root() / "outside";
  make_perch(outside / "away", dead());
  make_perch(outside / "nested" / "linked-w1", dead());
  // away links to a folder outside the home and is passed over. linked's nested folder is a link
  // too, so linked-w1 is skipped, while linked itself names another listener's pid and lists as
  // offline.
  fs::create_directory_symlink(outside / "away", flat("away"));
  make_perch(flat("linked"), alive("other").not_ready());  // not its listener
  fs::create_directory_symlink(outside / "nested", flat("linked") / "nested");

  const PerchListing listing = collect(ListMode::All);
  EXPECT_EQ(ids(listing.offline_rows), (std::vector<std::string>{"linked", "reused"}));
  EXPECT_EQ(listing.offline_rows.at(1).note, " (stale->offline)");
  EXPECT_FALSE(fs::exists(flat("reused") / "ready"));
  // The ready markers outside the home stay, and no spool database is created there.
  for (const fs::path& dir : {outside / "away", outside / "nested" / "linked-w1"}) {
    EXPECT_TRUE(fs::exists(dir / "ready")) << dir;
    EXPECT_FALSE(fs::exists(dir / "spool.db")) << dir;
  }
}

TEST_F(Collect, AnEmptyRootGivesAnEmptyListing) {
  const PerchListing listing = collect(ListMode::All);
  EXPECT_TRUE(listing.online_rows.empty());
  EXPECT_TRUE(listing.offline_rows.empty());
  EXPECT_EQ(listing.online_count, 0u);
  EXPECT_EQ(listing.orphan_count, 0u);
}

TEST_F(Collect, PendingCountsTheRowsOwnSpool) {
  make_perch(flat("pemrose"), alive("pemrose"));
  ASSERT_TRUE(spool_message_at(flat("pemrose"), "x", "one"));
  ASSERT_TRUE(spool_message_at(flat("pemrose"), "x", "two"));
  // pending counts the messages in the row's own spool.
  EXPECT_EQ(collect(ListMode::Default).online_rows.at(0).pending, 2u);
}

// The project filter: names in the record's project history, bare strings
// and entry objects alike; a nested perch goes with its Self's record.
TEST_F(Collect, HereKeepsThePerchesOfTheProject) {
  make_perch(flat("pemrose"), alive("pemrose"));
  make_perch(nested("pemrose", "pemrose-psyche"), alive("pemrose-psyche"));
  make_perch(flat("tarvik"), alive("tarvik"));
  make_perch(flat("resting"), dead().not_ready());
  make_perch(flat("other"), alive("other"));
  // Drops the record's closing brace and appends a project_history key.
  auto with_history = [&](const std::string& id, const std::string& history) {
    std::string record = test::read_file(flat(id) / "info.json");
    record.pop_back();
    test::write_file(flat(id) / "info.json", record + ",\"project_history\":" + history + "}");
  };
  with_history("pemrose",
               R"([{"name":"app","branch":"main","first_seen":"t","last_seen":"t"}])");
  with_history("tarvik", R"(["lib","app"])");
  with_history("resting", R"([{"name":"app","branch":"","first_seen":"t","last_seen":"t"}])");
  with_history("other", R"(["elsewhere"])");

  // Matching any listed name is enough. pemrose-psyche has no history of its own and goes with
  // pemrose, and resting's offline row matches through its entry object.
  const PerchListing listing = collect(ListMode::All, {"nothing", "app"});
  EXPECT_EQ(ids(listing.online_rows),
            (std::vector<std::string>{"pemrose", "pemrose-psyche", "tarvik"}));
  EXPECT_EQ(ids(listing.offline_rows), (std::vector<std::string>{"resting"}));

  const PerchListing none = collect(ListMode::All, {"nowhere"});
  EXPECT_TRUE(none.online_rows.empty());
  EXPECT_TRUE(none.offline_rows.empty());
  // online_count still counts all four live perches, though the filter shows none.
  EXPECT_EQ(none.online_count, 4u);
}

TEST(IsNestedPerch, LooksOnlyAtTheFolderAbove) {
  EXPECT_TRUE(is_nested_perch("/tamselery/pemrose/nested/pemrose-psyche"));
  EXPECT_FALSE(is_nested_perch("/tamselery/pemrose"));
  EXPECT_FALSE(is_nested_perch("/tamselery/pemrose/other/x"));
  EXPECT_FALSE(is_nested_perch("pemrose"));
}

// Builds a row whose id is the last path element.
PerchRow row(const std::string& path) {
  PerchRow r;
  r.path = path;
  r.id = fs::path(path).filename().string();
  return r;
}

TEST(GroupByParent, PutsEveryRowInExactlyOnePlace) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<std::string> orphans;
  };
  // A nested row whose Self is absent becomes an orphan, a flat legacy psyche heads its own group,
  // and a path with no grandparent is an orphan. A grandparent that is not UTF-8 never matches, so
  // its child stays an orphan even though its Self is listed.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"one self",
       {"/t/pemrose", "/t/pemrose/nested/pemrose-psyche", "/t/pemrose/nested/pemrose-w1"},
       {{"pemrose", {"pemrose-psyche", "pemrose-w1"}}},
       {}},
      {"two selves in order",
       {"/t/pemrose", "/t/pemrose/nested/pemrose-psyche", "/t/pemrose/nested/pemrose-w1",
        "/t/pemrose/nested/pemrose-w2", "/t/tarvik", "/t/tarvik/nested/tarvik-psyche"},
       {{"pemrose", {"pemrose-psyche", "pemrose-w1", "pemrose-w2"}},
        {"tarvik", {"tarvik-psyche"}}},
       {}},
      {"missing parent",
       {"/t/pemrose", "/t/ghost/nested/ghost-psyche"},
       {{"pemrose", {}}},
       {"ghost-psyche"}},
      {"flat legacy psyche heads its own group",
       {"/t/pemrose-psyche", "/t/pemrose-psyche/nested/x"},
       {{"pemrose-psyche", {"x"}}},
       {}},
      {"no grandparent", {"nested/x"}, {}, {"x"}},
      {"grandparent not UTF-8", {"/t/\xff/nested/x", "/t/\xff"}, {{"\xff", {}}}, {"x"}},
  };
  for (const Case& c : cases) {
    std::vector<PerchRow> rows;
    for (const auto& p : c.paths) rows.push_back(row(p));
    const GroupedPerches grouped = group_by_parent(std::move(rows));
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& g : grouped.groups) groups.emplace_back(g.self_row.id, ids(g.children));
    EXPECT_EQ(groups, c.groups) << c.name;
    EXPECT_EQ(ids(grouped.orphans), c.orphans) << c.name;
  }
}

}  // namespace
}  // namespace tamsel
