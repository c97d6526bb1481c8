/*
 * Tests for the doctor's perch checks: stale perches (ready but with no live process behind them),
 * orphan perch folders and their cleanup under --fix, and links planted in the perch tree. The
 * fixture clears the orphan grace override before and after every test, so a test that sets it to
 * zero does not affect the next. write_wrapper_pid writes a Self's wrapper pid file in the status
 * directory. Across these tests, messages, spools and folders that do not read are kept, never
 * removed.
 */
#include "tamsel/doctor/perches.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/perch/home.hpp"
#include "common/perch/orphan_grace.hpp"
#include "common/perch/perches.hpp"
#include "common/messaging/spool.hpp"
#include "support/file_facts.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class DoctorPerches : public HomeTest {
 protected:
  // Clearing the override in both SetUp and TearDown means each test starts with the default
  // grace, even if the previous test failed partway.
  void SetUp() override { list_orphan_grace_override().reset(); }
  void TearDown() override { list_orphan_grace_override().reset(); }

  fs::path root() { return tamselery_dir(); }
  // The pid file is named .psyche-wrapper-<self>.pid, and the nested perches of that Self are
  // checked against it.
  void write_wrapper_pid(const std::string& self, const std::string& pid) {
    std::ofstream(status_dir() / (".psyche-wrapper-" + self + ".pid")) << pid;
  }
};

TEST_F(DoctorPerches, EmptyRootIsHealthy) {
  EXPECT_EQ(check_stale_perches(false),
            (DiagRows{{"stale perches", DiagStatus::Pass, "0 active, 0 stale"}}));
  EXPECT_EQ(check_orphan_dirs(false),
            (DiagRows{{"orphan dirs", DiagStatus::Pass, "no orphan perch directories detected"}}));
}

// A perch counts as active through its own pid (own), its parent pid (child), or the live wrapper
// of its Self (both of s1's nested perches). The not-ready perch is counted neither way, so the
// total is four.
TEST_F(DoctorPerches, ActiveByPidParentPidOrOwnersWrapper) {
  const auto listener = StandIn::listener({"own"});
  const auto wrapper = StandIn::wrapper({"s1"});
  const auto claude = StandIn::claude();
  make_perch(root() / "own", TestPerch{}.with_pid(listener.pid()));
  make_perch(root() / "child", TestPerch{}.with_parent_pid(claude.number()));
  make_perch(root() / "s1" / "nested" / "s1-psyche", TestPerch{}.with_state("psyche"));
  make_perch(root() / "s1" / "nested" / "s1-w1", TestPerch{}.with_state("working"));
  make_perch(root() / "quiet", TestPerch{}.not_ready());  // not counted at all
  // The surrounding space and newline are tolerated when the pid file is read.
  write_wrapper_pid("s1", " " + wrapper.pid() + "\n");
  EXPECT_EQ(check_stale_perches(false),
            (DiagRows{{"stale perches", DiagStatus::Pass, "4 active, 0 stale"}}));

  // Each id taken by a process that is not the one recorded: the listener's
  // by the wrapper, the wrapper's by the listener.
  make_perch(root() / "own", TestPerch{}.with_pid(wrapper.pid()));
  write_wrapper_pid("s1", listener.pid());
  // Once something is stale, the check returns one row per stale perch instead of the summary row.
  // child is still active through its parent, so it is absent.
  DiagRows rows = check_stale_perches(false);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows,
            (DiagRows{{"perch:own", DiagStatus::Warn, "stale (pid + parent_pid dead)"},
                      {"perch:s1-psyche", DiagStatus::Warn, "stale (pid + parent_pid dead)"},
                      {"perch:s1-w1", DiagStatus::Warn, "stale (pid + parent_pid dead)"}}));
}

TEST_F(DoctorPerches, FixRemovesOnlyTheReadyMarker) {
  // make_perch leaves a ready marker with no live process behind it, so this perch is stale.
  const fs::path perch = make_perch(root() / "gone");
  std::ofstream(perch / "spool.db") << "";
  EXPECT_EQ(check_stale_perches(true),
            (DiagRows{{"perch:gone", DiagStatus::Warn, "stale -- removed ready file"}}));
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_TRUE(fs::exists(perch / "spool.db"));
  // Once the ready marker is gone, the perch is counted neither active nor stale.
  EXPECT_EQ(check_stale_perches(true)[0].detail, "0 active, 0 stale");
}

// A link planted in place of a perch, of a Self's nested folder or of a
// nested perch is named and never entered, with or without --fix: what it
// names is neither read (no stale marker, no orphan found there) nor
// changed, and the link itself stays for its owner to remove.
TEST_F(DoctorPerches, APlantedLinkIsNamedAndNeverEntered) {
  // With zero grace, the outside orphan folder would be reported at once if the link to it were
  // entered.
  list_orphan_grace_override() = 0;
  const fs::path outside = scratch.root() / "outside";
  make_perch(outside / "stale", TestPerch{});  // ready, no process
  fs::create_directories(outside / "orphan" / "keep");
  make_perch(outside / "nested" / "x-psyche", TestPerch{}.with_state("psyche"));
  make_perch(root() / "x", TestPerch{}.not_ready());
  fs::create_directory_symlink(outside / "stale", root() / "carol");
  fs::create_directory_symlink(outside / "orphan", root() / "linked");
  fs::create_directory_symlink(outside / "nested", root() / "x" / "nested");
  make_perch(root() / "y", TestPerch{}.not_ready());
  fs::create_directories(root() / "y" / "nested");
  fs::create_directory_symlink(outside / "stale", root() / "y" / "nested" / "y-w1");
  // A snapshot of the outside tree is taken first, so each pass can show that nothing there
  // changed.
  const std::string before = tree_facts(outside);
  for (const bool fix : {false, true}) {
    SCOPED_TRACE(fix);
    // A nested-folder link is named by its path under the Self, while a linked nested perch is
    // named by its own name.
    DiagRows links = check_perch_links();
    std::sort(links.begin(), links.end(), [](auto& a, auto& b) { return a.name < b.name; });
    const std::string refused = " is a symbolic link, which is not followed (what it names is "
                                "left alone; remove the link by hand)";
    EXPECT_EQ(links, (DiagRows{{"perch:carol", DiagStatus::Fail, (root() / "carol").native() + refused},
                               {"perch:linked", DiagStatus::Fail, (root() / "linked").native() + refused},
                               {"perch:x/nested", DiagStatus::Fail,
                                (root() / "x" / "nested").native() + refused},
                               {"perch:y-w1", DiagStatus::Fail,
                                (root() / "y" / "nested" / "y-w1").native() + refused}}));
    // Pass with no stale perch: outside/stale, which is ready with no process, was never reached
    // through the carol or y-w1 links.
    EXPECT_EQ(check_stale_perches(fix),
              (DiagRows{{"stale perches", DiagStatus::Pass, "0 active, 0 stale"}}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_orphan_dirs(fix)[0].name, "orphan dirs");
    // No stderr means nothing was announced as cleaned or soft-cleaned, even with fix.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tree_facts(outside), before);
    for (const fs::path& link : {root() / "carol", root() / "linked", root() / "x" / "nested",
                                 root() / "y" / "nested" / "y-w1"}) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
    }
  }
}

TEST_F(DoctorPerches, OrphansByGraceRecordAndHostedPerches) {
  fs::create_directories(root() / "young");
  // Under the default grace, young and host-psyche are the two candidates counted. recorded has a
  // record, and host hosts a perch.
  fs::create_directories(root() / "host" / "nested" / "host-psyche");  // hosts a perch: left alone
  make_perch(root() / "recorded", TestPerch{}.not_ready());
  // A top-level folder named nested is never reported, even once the grace is zero.
  fs::create_directories(root() / "nested");
  EXPECT_EQ(check_orphan_dirs(false),
            (DiagRows{{"orphan dirs", DiagStatus::Pass,
                       "no orphan perch directories detected (2 candidate(s) within grace or "
                       "wrapper-protected)"}}));

  list_orphan_grace_override() = 0;
  fs::create_directories(root() / "bare" / "nested");  // an empty nested folder protects nothing
  // With zero grace, the two candidates and bare are reported, each with the kind of orphan it is.
  DiagRows rows = check_orphan_dirs(false);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (DiagRows{
                      {"perch:bare", DiagStatus::Warn, "orphan top-level dir (pass --fix to GC)"},
                      {"perch:host-psyche", DiagStatus::Warn, "orphan nested perch (pass --fix to GC)"},
                      {"perch:young", DiagStatus::Warn, "orphan top-level dir (pass --fix to GC)"},
                  }));
}

TEST_F(DoctorPerches, OwnersWrapperProtectsAnOrphan) {
  list_orphan_grace_override() = 0;
  fs::create_directories(root() / "s1" / "nested" / "s1-psyche");
  const auto wrapper = StandIn::wrapper({"s1"});
  // A live wrapper for s1 shields its nested folder even with zero grace, and the folder is
  // counted in the protected total.
  write_wrapper_pid("s1", wrapper.pid());
  EXPECT_EQ(check_orphan_dirs(false)[0].detail,
            "no orphan perch directories detected (1 candidate(s) within grace or "
            "wrapper-protected)");
}

TEST_F(DoctorPerches, FixRemovesATopLevelOrphanAndSoftStopsANestedOne) {
  fs::create_directories(root() / "old" / "inbox");
  const fs::path nested = root() / "s1" / "nested" / "s1-w1";
  fs::create_directories(nested / "inbox");
  // The ready marker, spool, message flag and an inbox file show what a soft stop removes and what
  // it keeps.
  for (const char* name : {"ready", "spool.db", ".has-messages", "inbox/b.msg"}) {
    std::ofstream(nested / name) << "";
  }
  // At five minutes old, both folders fall outside the default grace, as the expected rows show.
  set_age(root() / "old", std::chrono::minutes(5));
  set_age(nested, std::chrono::minutes(5));

  testing::internal::CaptureStderr();
  // The announcement lines are written to stderr while the fix runs, so the capture wraps only the
  // check itself.
  DiagRows rows = check_orphan_dirs(true);
  const std::string err = testing::internal::GetCapturedStderr();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (DiagRows{
                      {"perch:old", DiagStatus::Warn, "cleaned (top-level orphan removed)"},
                      {"perch:s1-w1", DiagStatus::Warn,
                       "soft-cleaned (nested \u2014 preserved info.json/spool.db)"},
                  }));
  EXPECT_FALSE(fs::exists(root() / "old"));
  EXPECT_TRUE(fs::exists(nested / "spool.db"));
  EXPECT_FALSE(fs::exists(nested / "ready"));
  // The soft stop removes only the ready marker. Messages and the flag announcing them stay.
  EXPECT_TRUE(fs::exists(nested / "inbox" / "b.msg")) << "a repair deletes no message";
  EXPECT_TRUE(fs::exists(nested / ".has-messages")) << "and announces it while it waits";
  EXPECT_NE(err.find("\x1b[36m\u2716 CLEANED:old (orphan top-level \u2014 dir removed)\x1b[0m\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\x1b[36m\u2716 SOFT-CLEANED:s1-w1 (nested orphan \u2014 data preserved)"
                     "\x1b[0m\n"),
            std::string::npos)
      << err;
}

// The perch of an agent that has not started yet holds what was sent to it:
// found, and kept with every message, with or without --fix.
TEST_F(DoctorPerches, AnOrphanHoldingMessagesIsKeptWhole) {
  list_orphan_grace_override() = 0;
  // The spool call creates the waiting folder itself, which is why the folder needs no other
  // setup.
  ASSERT_TRUE(spool_message_at(root() / "waiting", "sender", "queued before its start"));
  fs::remove(root() / "waiting" / "info.json");  // the spool makes none: no record yet
  fs::create_directories(root() / "dropped" / "inbox");
  std::ofstream(root() / "dropped" / "inbox" / "a.msg") << "hi";
  fs::create_directories(root() / "unreadable");
  // A spool.db that is not a database is still kept, and is reported as one that does not read.
  std::ofstream(root() / "unreadable" / "spool.db") << "not a database";
  const DiagRows expected = {
      {"perch:dropped", DiagStatus::Warn,
       "orphan top-level dir holding 1 inbox file (kept for its agent)"},
      {"perch:unreadable", DiagStatus::Warn,
       "orphan top-level dir holding a spool that does not read (kept for its agent)"},
      {"perch:waiting", DiagStatus::Warn,
       "orphan top-level dir holding 1 undelivered message (kept for its agent)"},
  };
  // Both passes must give the same rows, so fix removes nothing from a folder that holds messages.
  for (bool fix : {false, true}) {
    DiagRows rows = check_orphan_dirs(fix);
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(rows, expected) << fix;
  }
  EXPECT_EQ(peek_all_at(root() / "waiting").value_or(std::vector<SpoolRow>{}).size(), 1u);
  EXPECT_TRUE(fs::exists(root() / "dropped" / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(root() / "unreadable" / "spool.db"));
}

// A folder this user may not read is not known to hold nothing: reported as
// one that does not read, and nothing is tried on it, with or without --fix.
// Root reads every folder, so there is nothing to see as root.
TEST_F(DoctorPerches, AFolderThatDoesNotReadIsReportedAndLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder whatever its mode";
  list_orphan_grace_override() = 0;
  const fs::path sealed = root() / "sealed";
  const fs::path nested = root() / "s1" / "nested" / "s1-w1";
  const fs::path inbox = root() / "mailed" / "inbox";
  for (const fs::path& dir : {sealed, nested, inbox}) {
    fs::create_directories(dir);
    std::ofstream(dir / "1-1.msg") << "waiting";
  }
  std::ofstream(root() / "s1" / "info.json") << "{}";
  std::ofstream(nested / "ready") << "";
  // Takes away every permission on the folders and restores owner_all when destroyed, so the
  // folders can be read and deleted again afterward.
  struct Sealed {
    std::vector<fs::path> dirs;
    explicit Sealed(std::vector<fs::path> d) : dirs(std::move(d)) {
      for (const fs::path& dir : dirs) fs::permissions(dir, fs::perms::none);
    }
    ~Sealed() {
      for (const fs::path& dir : dirs) fs::permissions(dir, fs::perms::owner_all);
    }
  };
  // Held in an optional so the permissions can be restored with reset before the final checks,
  // which need to read the folders.
  std::optional<Sealed> closed(std::in_place, std::vector<fs::path>{sealed, nested, inbox});
  const DiagRows expected = {
      {"perch:mailed", DiagStatus::Warn,
       "orphan top-level dir holding a folder that does not read (kept for its agent)"},
      {"perch:s1-w1", DiagStatus::Warn,
       "nested perch that does not read (kept: it may hold a record or messages)"},
      {"perch:sealed", DiagStatus::Warn,
       "top-level dir that does not read (kept: it may hold a record or messages)"},
  };
  for (bool fix : {false, true}) {
    testing::internal::CaptureStderr();
    DiagRows rows = check_orphan_dirs(fix);
    // With fix too, nothing is written to stderr: no cleanup is attempted on folders that cannot
    // be read.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is announced as cleaned";
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(rows, expected) << fix;
  }
  closed.reset();
  for (const fs::path& dir : {sealed, nested, inbox}) {
    EXPECT_TRUE(fs::exists(dir / "1-1.msg")) << dir;
  }
  // The nested perch keeps its ready marker, because a folder it cannot read is not soft-stopped.
  EXPECT_TRUE(fs::exists(nested / "ready")) << "not soft-stopped";
}

}  // namespace
}  // namespace tamsel::test
