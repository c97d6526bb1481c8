/*
 * Tests for check_flat_nested_duplicates, which reports a perch record at top level that has the
 * same name as a nested perch under a Self, and with fix removes it only when its process is dead
 * and nothing in it needs keeping. The fixture builds Self s1, with a live listener pid, and its
 * nested s1-psyche. flat() is the top-level copy a test adds, and detail runs the check and
 * returns the text of the first row.
 */
#include "tamsel/doctor/duplicates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/messaging/spool.hpp"
#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

// Every duplicate row starts with this text; each case then adds a reason in parentheses.
const std::string kBase = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
// The single pass row the check returns when it finds no duplicate.
const DiagRows kNone = {{"duplicate perches", DiagStatus::Pass, "no flat+nested duplicates detected"}};

class DoctorDuplicates : public HomeTest {
 protected:
  void SetUp() override {
    make_perch(root() / "s1", TestPerch{}.with_pid(listener.pid("s1")));
    make_perch(root() / "s1" / "nested" / "s1-psyche", TestPerch{}.with_state("psyche"));
  }
  fs::path root() { return tamselery_dir(); }
  fs::path flat() { return root() / "s1-psyche"; }
  std::string detail(bool fix) { return check_flat_nested_duplicates(fix).at(0).detail; }
  // Members are built in the constructor, before SetUp runs, so listener already exists when SetUp
  // asks it for a pid.
  const StandIn listener = StandIn::listener({"s1", "s1-psyche"});
};

// A top-level folder with no record does not count, and neither does the same nested name under
// two different Selves, s2 and s3.
TEST_F(DoctorDuplicates, OnlyAFlatRecordBesideANestedOneCounts) {
  EXPECT_EQ(check_flat_nested_duplicates(true), kNone);
  fs::create_directories(flat());  // no info.json: no duplicate
  make_perch(root() / "s2" / "nested" / "s1-w1", TestPerch{}.with_state("working"));
  make_perch(root() / "s3" / "nested" / "s1-w1", TestPerch{}.with_state("working"));
  EXPECT_EQ(check_flat_nested_duplicates(true), kNone);
}

TEST_F(DoctorDuplicates, ADeadFlatCopyIsReportedThenRemoved) {
  make_perch(flat(), TestPerch{}.with_state("psyche"));
  // Without fix the dead copy is only reported, with a hint to pass --fix.
  EXPECT_EQ(check_flat_nested_duplicates(false),
            (DiagRows{{"perch:s1-psyche", DiagStatus::Warn,
                       kBase + " (pid dead \u2014 pass --fix to auto-clean)"}}));
  EXPECT_EQ(detail(true), kBase + " (auto-cleaned)");
  EXPECT_FALSE(fs::exists(flat()));
  EXPECT_TRUE(fs::exists(root() / "s1" / "nested" / "s1-psyche" / "info.json"));
  // After the removal, the same check finds nothing.
  EXPECT_EQ(check_flat_nested_duplicates(false), kNone);
}

// A dead flat copy that still holds a message is no leftover to remove:
// with or without --fix it is reported and kept, until the message is taken.
TEST_F(DoctorDuplicates, ADeadFlatCopyHoldingMessagesIsKept) {
  make_perch(flat(), TestPerch{}.with_state("psyche"));
  ASSERT_TRUE(spool_message_at(flat(), "s1", "not had yet"));
  const std::string kept = kBase + " (pid dead but holds 1 undelivered message \u2014 kept for its agent)";
  // One spooled message keeps the copy whether or not fix is given. The message stays readable.
  EXPECT_EQ(detail(false), kept);
  EXPECT_EQ(detail(true), kept);
  EXPECT_EQ(peek_all_at(flat()).value_or(std::vector<SpoolRow>{}).size(), 1u);

  // Once the spool is drained, the same copy counts as a plain leftover and fix removes it.
  ASSERT_TRUE(drain_all_at(flat()));
  EXPECT_EQ(detail(true), kBase + " (auto-cleaned)");
  EXPECT_FALSE(fs::exists(flat()));
}

TEST_F(DoctorDuplicates, ACopyThatCouldNotBeRemovedSaysSo) {
  make_perch(flat(), TestPerch{}.with_state("psyche"));
  ASSERT_EQ(::mkfifo((root() / ".perch-hold.lock").c_str(), 0600), 0);
  // The FIFO at the hold lock's path makes the removal fail. The reason follows "not removed: ",
  // and the record stays.
  EXPECT_TRUE(detail(true).starts_with(kBase + " (pid dead \u2014 not removed: ")) << detail(true);
  EXPECT_TRUE(fs::exists(flat() / "info.json"));
}

TEST_F(DoctorDuplicates, AnOnlineFlatCopyStays) {
  make_perch(flat(), TestPerch{}.with_state("psyche").with_pid(listener.pid("s1-psyche")));
  EXPECT_EQ(detail(false), kBase + " (pid alive \u2014 manual cleanup pending death)");
  // With fix, a live copy is still left in place, and the detail drops the pending-death note.
  EXPECT_EQ(detail(true), kBase);
  EXPECT_TRUE(fs::exists(flat() / "info.json"));
}

TEST_F(DoctorDuplicates, AFlatCopyHostingNestedPerchesIsKept) {
  make_perch(flat(), TestPerch{}.with_state("psyche"));
  // A non-empty subfolder under the copy's nested/ folder blocks the hard delete.
  fs::create_directories(flat() / "nested" / "w1");
  EXPECT_EQ(detail(true), kBase +
                              " (pid dead but flat path hosts non-empty nested/ \u2014 refused "
                              "hard delete to preserve children)");
  EXPECT_TRUE(fs::exists(flat() / "nested" / "w1"));

  fs::remove_all(flat() / "nested" / "w1");
  // Once nested/ holds only a plain file, the copy is removed along with that file.
  std::ofstream(flat() / "nested" / "note") << "files alone protect nothing";
  EXPECT_EQ(detail(true), kBase + " (auto-cleaned)");
  EXPECT_FALSE(fs::exists(flat()));
}

}  // namespace
}  // namespace tamsel::test
