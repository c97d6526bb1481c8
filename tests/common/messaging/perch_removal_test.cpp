/*
 * Tests remove_perch and the hold that guards a perch root. A perch is removed only when neither
 * it nor any nested perch holds an undelivered spool row, an inbox file or a spool that does not
 * read, and held names what kept it. Writers of any perch under one root share a lock while a
 * removal has it alone, so a spool write that meets a removal waits and then makes its perch anew.
 * The fixture's pending counts the rows peek_all_at returns, zero when the spool cannot be read.
 */
#include "common/messaging/perch_removal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/messaging/spool.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_hold.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_perch;
using Outcome = PerchRemoval::Outcome;

class PerchRemovalTest : public test::HomeTest {
 protected:
  fs::path tree = tamselery_dir();
  std::size_t pending(const fs::path& perch) {
    return peek_all_at(perch).value_or(std::vector<SpoolRow>{}).size();
  }
};

// A perch goes only when neither it nor a perch nested in it holds a message.
TEST_F(PerchRemovalTest, RemovesOnlyWhatHoldsNoMessage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
    Outcome outcome;
    std::string held;
  };
  // held.describe() names what kept the perch with its count and plural, and is empty when the
  // perch went.
  const std::vector<Case> cases = {
      {"empty", [](const fs::path&) {}, Outcome::Removed, ""},
      {"delivered rows only",
       [](const fs::path& p) {
         // Spooled and then drained, the row is delivered and no longer holds the perch.
         ASSERT_TRUE(spool_message_at(p, "a", "taken"));
         ASSERT_TRUE(drain_all_at(p));
       },
       Outcome::Removed, ""},
      {"an undelivered row", [](const fs::path& p) { ASSERT_TRUE(spool_message_at(p, "a", "b")); },
       Outcome::Kept, "1 undelivered message"},
      {"an inbox file",
       [](const fs::path& p) {
         fs::create_directories(p / "inbox");
         std::ofstream(p / "inbox" / "1-1.msg") << "dropped";
       },
       Outcome::Kept, "1 inbox file"},
      {"a nested perch with rows",
       [](const fs::path& p) {
         // A nested worker's two rows keep the parent, and held counts them across the tree.
         make_perch(p / "nested" / "x-w1");
         ASSERT_TRUE(spool_message_at(p / "nested" / "x-w1", "a", "one"));
         ASSERT_TRUE(spool_message_at(p / "nested" / "x-w1", "a", "two"));
       },
       Outcome::Kept, "2 undelivered messages"},
      {"a spool that does not read",
       [](const fs::path& p) { std::ofstream(p / "spool.db") << std::string(4096, 'x'); },
       Outcome::Kept, "a spool that does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path perch = make_perch(tree / "x");
    c.fill(perch);
    const PerchRemoval removal = remove_perch(perch);
    EXPECT_EQ(removal.outcome, c.outcome);
    EXPECT_EQ(removal.held.describe(), c.held);
    // info.json stays only when the perch was kept.
    EXPECT_EQ(fs::exists(perch / "info.json"), c.outcome == Outcome::Kept);
    fs::remove_all(perch);
  }
  // A perch that never existed is reported as Gone, not Removed.
  EXPECT_EQ(remove_perch(tree / "never-was").outcome, Outcome::Gone);
}

TEST_F(PerchRemovalTest, ALinkGoesItselfAndNothingItPointsTo) {
  const fs::path outside = make_perch(scratch.root() / "outside");
  ASSERT_TRUE(spool_message_at(outside, "a", "kept where it is"));
  fs::create_directories(tree);
  fs::create_directory_symlink(outside, tree / "linked");
  // Removing through a link takes only the link; the folder it points to keeps its one row.
  EXPECT_EQ(remove_perch(tree / "linked").outcome, Outcome::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "linked")));
  EXPECT_EQ(pending(outside), 1u);
}

// Every perch of one root, flat or nested, is held by the same lock: writers
// share it, a removal has it alone.
TEST_F(PerchRemovalTest, WritersShareTheHoldAndARemovalHasItAlone) {
  // perch_root_of drops the perch name and any nested part, so a worker at /r/a/nested/a-w1 shares
  // root /r with a.
  EXPECT_EQ(perch_root_of("/r/a"), "/r");
  EXPECT_EQ(perch_root_of("/r/a/"), "/r");
  EXPECT_EQ(perch_root_of("/r/a/nested/a-w1"), "/r");

  const fs::path worker = tree / "s" / "nested" / "s-w1";
  {
    // A 0ms wait makes each hold give up at once instead of blocking.
    auto one = hold_perch_for_writing(worker, 0ms);
    auto two = hold_perch_for_writing(tree / "t", 0ms);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(two) << two.error().message;
    auto removal = hold_perch_for_removal(tree / "s", 0ms);
    ASSERT_TRUE(removal);
    // The outer result is the attempt and the inner optional the lock; with writers in, the lock
    // is not got.
    EXPECT_FALSE(*removal) << "writers hold the tree";
  }
  auto removal = hold_perch_for_removal(tree / "s", 0ms);
  ASSERT_TRUE(removal && *removal);
  auto refused = hold_perch_for_writing(worker, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("is being removed"), std::string::npos)
      << refused.error().message;
}

// A spool write that meets a removal waits for it and then makes the perch
// anew: the row is in a perch that stays, never in one that went.
TEST_F(PerchRemovalTest, ASpoolWriteDuringARemovalLandsInAPerchThatStays) {
  const fs::path perch = make_perch(tree / "s" / "nested" / "s-w1");
  ASSERT_TRUE(spool_message_at(perch, "a", "first"));
  ASSERT_TRUE(drain_all_at(perch));
  std::optional<FileLock> removal;
  {
    auto held = hold_perch_for_removal(perch, 0ms);
    ASSERT_TRUE(held && *held);
    // The lock is moved out so the removal is still held when the writer thread starts.
    removal = std::move(**held);
  }
  std::thread writer([&] { EXPECT_TRUE(spool_message_at(perch, "a", "second")); });
  // The tree goes while the writer waits; releasing the lock lets it make the perch anew and spool
  // there.
  fs::remove_all(tree / "s");
  removal.reset();
  writer.join();
  const auto rows = peek_all_at(perch).value_or(std::vector<SpoolRow>{});
  ASSERT_EQ(rows.size(), 1u);
  // Only the second row exists: the delivered first went with the old perch.
  EXPECT_EQ(rows[0].body, "second");
}

}  // namespace
}  // namespace tamsel
