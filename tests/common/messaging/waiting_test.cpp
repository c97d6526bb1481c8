#include "common/messaging/waiting.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "support/forked.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class WaitingTest : public test::HomeTest {
 protected:
  fs::path perch() const { return scratch.root() / "perch"; }

  static std::vector<std::string> bodies(const Waiting& waiting) {
    std::vector<std::string> out;
    for (const WaitingMessage& message : waiting.messages) out.push_back(message.message.body);
    return out;
  }
};

// The listener's road: bounded takes, each going on where the last ended,
// each settled and let go of before the next.
TEST_F(WaitingTest, BatchesTakeTheInboxFirstThenTheSpoolAndGoOnWhereTheyEnded) {
  write_to_inbox_at(perch(), "dave", "file one");
  write_to_inbox_at(perch(), "dave", "file two");
  for (const char* body : {"row one", "row two", "row three"}) {
    ASSERT_TRUE(spool_message_at(perch(), "alice", body));
  }
  ASSERT_TRUE(spool_message_deferred_at(perch(), "alice", "for the hooks"));

  const WaitingLimits limits{.after = 0, .messages = 3, .bytes = 1 << 20};
  std::int64_t last = 0;
  {
    Waiting first = take_waiting(perch(), false, limits);
    EXPECT_EQ(bodies(first), (std::vector<std::string>{"file one", "file two", "row one"}));
    EXPECT_TRUE(first.more);
    ASSERT_TRUE(settle(first, first.messages));
    last = first.last;
  }
  EXPECT_TRUE(take_inbox_at(perch()).files.empty()) << "settled files are gone";
  {
    WaitingLimits next = limits;
    next.after = last;
    Waiting second = take_waiting(perch(), false, next);
    EXPECT_EQ(bodies(second), (std::vector<std::string>{"row two", "row three"}));
    EXPECT_FALSE(second.more);
    ASSERT_TRUE(settle(second, std::span(second.messages).first(1)));
  }
  // The hooks' road takes whatever is left, deferred rows included.
  Waiting rest = take_waiting(perch(), true);
  EXPECT_EQ(bodies(rest), (std::vector<std::string>{"row three", "for the hooks"}));
  EXPECT_FALSE(rest.more);
  ASSERT_TRUE(settle(rest, rest.messages));
  EXPECT_EQ(pending_count_at(perch()), 0);
}

TEST_F(WaitingTest, AnInboxThatFillsTheBatchLeavesTheSpoolForTheNext) {
  write_to_inbox_at(perch(), "dave", "file");
  ASSERT_TRUE(spool_message_at(perch(), "alice", "row"));
  std::int64_t last = 0;
  {
    Waiting first = take_waiting(perch(), false, {.after = 0, .messages = 1, .bytes = 1 << 20});
    EXPECT_EQ(bodies(first), std::vector<std::string>{"file"});
    EXPECT_TRUE(first.more);
    ASSERT_TRUE(settle(first, first.messages));
    last = first.last;
  }
  Waiting second = take_waiting(perch(), false, {.after = last, .messages = 1, .bytes = 1 << 20});
  EXPECT_EQ(bodies(second), std::vector<std::string>{"row"});
}

// A take holds the perch until it is let go of: another take meanwhile
// hands out nothing. One let go of unsettled, also by a consumer killed
// while it held the perch, leaves every message for the next.
TEST_F(WaitingTest, OneTakeAtATimeAndWhatIsNotSettledWaitsForTheNext) {
  ASSERT_TRUE(spool_message_at(perch(), "alice", "row"));
  ASSERT_TRUE(spool_message_deferred_at(perch(), "alice", "deferred row"));
  write_to_inbox_at(perch(), "dave", "file");
  const std::vector<std::string> all{"file", "row", "deferred row"};
  {
    Waiting held = take_waiting(perch(), true);
    EXPECT_EQ(bodies(held), all);
    Waiting other = take_waiting(perch(), true, {}, std::chrono::milliseconds(0));
    EXPECT_TRUE(other.busy);
    EXPECT_TRUE(other.more);
    EXPECT_TRUE(other.messages.empty());
  }
  EXPECT_FALSE(test::run_in_children(1, [&](int) {
    Waiting taken = take_waiting(perch(), true);
    if (taken.messages.size() == all.size()) ::raise(SIGKILL);
    return true;  // a child that took less says so by its status
  }));
  Waiting next = take_waiting(perch(), true, {}, std::chrono::milliseconds(0));
  EXPECT_FALSE(next.busy);
  EXPECT_EQ(bodies(next), all);
  ASSERT_TRUE(settle(next, next.messages));
  EXPECT_EQ(pending_count_at(perch()), 0);
  EXPECT_TRUE(take_inbox_at(perch()).files.empty());
}

// A consumer that hands one message out over several takes names it as the
// first of the next: it comes ahead of the rest while it waits, once, over
// and above the limits; one that no longer waits is simply not there.
TEST_F(WaitingTest, TheMessageNamedFirstComesAheadWhileItWaits) {
  write_to_inbox_at(perch(), "dave", "file one");
  write_to_inbox_at(perch(), "dave", "file two");
  ASSERT_TRUE(spool_message_at(perch(), "alice", "row one"));
  ASSERT_TRUE(spool_message_deferred_at(perch(), "alice", "row two"));
  std::vector<WaitingKey> keys;
  {
    Waiting all = take_waiting(perch(), true);
    for (const WaitingMessage& message : all.messages) keys.push_back(key_of(message));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ((std::vector<bool>{all.messages[2].deferred, all.messages[3].deferred}),
              (std::vector<bool>{false, true}));
  }
  const struct {
    const char* name;
    std::size_t first;
    WaitingLimits limits;
    std::vector<std::string> bodies;
  } cases[] = {
      {"a row", 3, {}, {"row two", "file one", "file two", "row one"}},
      {"a file", 1, {}, {"file two", "file one", "row one", "row two"}},
      {"and a limit of messages", 3, {.messages = 1}, {"row two", "file one"}},
      {"and a limit of bytes", 2, {.bytes = 12}, {"row one", "file one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting waiting = claim_waiting(perch());
    ASSERT_TRUE(waiting.claim);
    take_claimed(waiting, perch(), true, c.limits, keys[c.first]);
    EXPECT_EQ(bodies(waiting), c.bodies);
  }
  // A row for the hooks alone is no first of a take without them.
  {
    Waiting waiting = claim_waiting(perch());
    take_claimed(waiting, perch(), false, {}, keys[3]);
    EXPECT_EQ(bodies(waiting), (std::vector<std::string>{"file one", "file two", "row one"}));
  }
  {
    Waiting settled = take_waiting(perch(), true, {.messages = 1});
    ASSERT_TRUE(settle(settled, settled.messages));
  }
  for (const WaitingKey& gone : {keys[0], WaitingKey{0, "../file.msg"}, WaitingKey{99, {}}}) {
    Waiting waiting = claim_waiting(perch());
    take_claimed(waiting, perch(), true, {}, gone);
    EXPECT_EQ(bodies(waiting), (std::vector<std::string>{"file two", "row one", "row two"}));
    EXPECT_TRUE(waiting.first_gone);
  }
}

// While the hooks hand a message out in parts, every other take leaves it
// where it waits, inside its limits too, and takes it again once the hooks
// are done with it.
TEST_F(WaitingTest, AMessageTheHooksCarryInPartsIsLeftByEveryOtherTake) {
  write_to_inbox_at(perch(), "dave", "file one");
  ASSERT_TRUE(spool_message_at(perch(), "alice", "row one"));
  ASSERT_TRUE(spool_message_at(perch(), "alice", "row two"));
  std::vector<WaitingKey> keys;
  for (const WaitingMessage& message : take_waiting(perch(), false).messages) {
    keys.push_back(key_of(message));
  }
  ASSERT_EQ(keys.size(), 3u);
  const struct {
    std::size_t carried;
    std::string first;
    std::vector<std::string> all;
  } cases[] = {
      {0, "row one", {"row one", "row two"}},
      {1, "file one", {"file one", "row two"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keep_hook_part(perch(), HookPart{keys[c.carried], 1, 8, "s-1"}));
    EXPECT_EQ(bodies(take_waiting(perch(), false, {.messages = 1})),
              std::vector<std::string>{c.first});
    EXPECT_EQ(bodies(take_waiting(perch(), false)), c.all);
  }
  drop_hook_part(perch());
  EXPECT_EQ(take_waiting(perch(), false).messages.size(), 3u);
}

// Where nothing was set up, nothing waits and nothing is made.
TEST_F(WaitingTest, APerchWithNoFolderHasNothingWaiting) {
  Waiting none = take_waiting(perch(), true);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_FALSE(none.busy || none.spool_error || none.claim_error);
  EXPECT_FALSE(fs::exists(perch()));
}

}  // namespace
}  // namespace tamsel
