#include "common/messaging/waiting.hpp"

#include <gtest/gtest.h>

#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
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
// each settled on its own connection.
TEST_F(WaitingTest, BatchesTakeTheInboxFirstThenTheSpoolAndGoOnWhereTheyEnded) {
  write_to_inbox_at(perch(), "dave", "file one");
  write_to_inbox_at(perch(), "dave", "file two");
  for (const char* body : {"row one", "row two", "row three"}) {
    ASSERT_TRUE(spool_message_at(perch(), "alice", body));
  }
  ASSERT_TRUE(spool_message_deferred_at(perch(), "alice", "for the hooks"));

  const WaitingLimits limits{.after = 0, .messages = 3, .bytes = 1 << 20};
  Waiting first = take_waiting(perch(), false, limits);
  EXPECT_EQ(bodies(first), (std::vector<std::string>{"file one", "file two", "row one"}));
  EXPECT_TRUE(first.more);
  ASSERT_TRUE(settle(first, first.messages));
  EXPECT_TRUE(take_inbox_at(perch()).files.empty()) << "settled files are gone";

  WaitingLimits next = limits;
  next.after = first.last;
  Waiting second = take_waiting(perch(), false, next);
  EXPECT_EQ(bodies(second), (std::vector<std::string>{"row two", "row three"}));
  EXPECT_FALSE(second.more);
  ASSERT_TRUE(settle(second, std::span(second.messages).first(1)));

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
  Waiting first = take_waiting(perch(), false, {.after = 0, .messages = 1, .bytes = 1 << 20});
  EXPECT_EQ(bodies(first), std::vector<std::string>{"file"});
  EXPECT_TRUE(first.more);
  ASSERT_TRUE(settle(first, first.messages));
  Waiting second = take_waiting(perch(), false, {.after = first.last, .messages = 1, .bytes = 1 << 20});
  EXPECT_EQ(bodies(second), std::vector<std::string>{"row"});
}

}  // namespace
}  // namespace tamsel
