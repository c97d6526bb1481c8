/*
 * Tests ring_message, which spools a message to the callee and waits for an answer in the caller's
 * spool. With no answer, it reports a timeout on stderr and returns 1. In that case the caller's
 * registration is put back exactly, and the message stays for the callee. An answer already
 * waiting in the spool is taken at once and printed as an event.
 */
#include "tamsel/send.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

class RingTest : public test::HomeTest {};

TEST_F(RingTest, NoAnswerWithinTheWaitIsReportedAndTheListenerItReplacedComesBack) {
  // alice's own listener: another live process (our parent stands in for it),
  // registered long before the ring.
  const Registration alices{"127.0.0.1:9", static_cast<std::uint32_t>(getppid()),
                            "2001-01-01 00:00:00 UTC", true};
  ASSERT_TRUE(put_registration(test::id("alice"), alices, tamselery_dir()));

  testing::internal::CaptureStderr();
  // Nobody answers within the 300ms wait, so the call must return 1 with the timeout line.
  const int status = ring_message(cli::Ring{"bob", "alice"}, "are you there?", 300ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "RING_TIMEOUT: no answer from bob within 300ms\n");

  // Put back whole, its start too: the listener finds its row as it wrote it.
  const std::optional<Registration> row = lookup_agent(test::id("alice"), tamselery_dir());
  // The row is compared whole, including the started text, so the ring must restore the exact
  // registration it displaced.
  EXPECT_EQ(row, alices) << (row ? row->started : "no row");
  // The ring message itself stays in bob's spool after the timeout.
  auto rows = drain_all(test::id("bob")).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "are you there?");
}

TEST_F(RingTest, AnAnswerAlreadyInTheSpoolIsTaken) {
  ASSERT_TRUE(spool_message(test::id("alice"), "carol", "someone else"));
  // Only the message from bob counts as the answer; the one from carol is not the answer.
  ASSERT_TRUE(spool_message(test::id("alice"), "bob", "early answer"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ring_message(cli::Ring{"bob", "alice"}, "q", 2s), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "<EVENT type=\"msg\" from=\"bob\">early answer</EVENT>\n");
  // Peeking shows carol's message is left untouched in alice's spool after the answer is taken.
  auto rest = peek_all(test::id("alice")).value();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, "someone else");
}

}  // namespace
}  // namespace tamsel
