#include "common/messaging/deliver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/listener.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::dead_pid;
using test::listen_once;

class DeliverTest : public test::HomeTest {
 protected:
  fs::path root() const { return tamselery_dir(); }
  fs::path perch(const std::string& id) const { return root() / id; }

  std::vector<SpoolRow> spooled(const std::string& id) { return peek_all_at(perch(id)).value(); }

  // An address on which nothing listens any more.
  static std::string closed_address() {
    auto socket = platform::listen_loopback().value();
    return platform::local_address(socket).value();
  }
};

TEST_F(DeliverTest, WithoutARegistrationTheMessageIsSpooled) {
  EXPECT_EQ(deliver_message(test::id("bob"), "", "hello"), DeliveryRoute::Spooled);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "hello");

  EXPECT_EQ(deliver_message(test::id("tarvik-psyche"), "tarvik", "to the psyche"),
            DeliveryRoute::Spooled);
  EXPECT_EQ(peek_all_at(root() / "tarvik" / "nested" / "tarvik-psyche")->at(0).from_id, "tarvik");
}

TEST_F(DeliverTest, AListeningReceiverGetsTheFrameAndNothingIsSpooled) {
  for (const auto& [from, payload] :
       {std::pair{"", "hello\n"}, std::pair{"alice", "__REPLY_TO__:alice\nhello\n"}}) {
    auto received = listen_once("bob");
    EXPECT_EQ(deliver_message(test::id("bob"), from, "hello"), DeliveryRoute::Direct);
    EXPECT_EQ(received.get(), payload);
  }
  EXPECT_TRUE(spooled("bob").empty());
}

// A listener of either form, as the registry gives it: one that does not
// ask is sent the frame it has always read, and its orderly close takes the
// message; one that asks is answered, and its close or reset after the
// answer says what became of the message.
TEST_F(DeliverTest, EachListenerIsSentTheFormItReadsAndItsVerdictIsKept) {
  struct Case {
    bool asks;
    bool closes;  // else it resets once it has the answer
    DeliveryRoute route;
  };
  const Case cases[] = {{false, true, DeliveryRoute::Direct},
                        {true, true, DeliveryRoute::Direct},
                        {true, false, DeliveryRoute::Spooled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asks << c.closes);
    platform::Socket socket = platform::listen_loopback().value();
    ASSERT_TRUE(register_agent(test::id("bob"), platform::local_address(socket).value(),
                               platform::current_pid(), root(), c.asks));
    std::optional<Frame> frame;
    std::optional<char> answer;
    std::thread listener([&] {
      ASSERT_TRUE(platform::wait_readable(socket, 5s));
      platform::Socket connection = *platform::accept_connection(socket, 5s);
      frame = read_frame(connection, Clock::now() + 5s).value();
      if (c.asks) {
        ASSERT_TRUE(platform::send_all(connection, std::string_view(&kQuestion, 1), Clock::now() + 5s));
        auto heard = platform::receive_byte(connection, 5s);
        if (heard) answer = *heard;
      }
      c.closes ? connection.close() : connection.abort();
    });
    EXPECT_EQ(deliver_message(test::id("bob"), "alice", "either form"), c.route);
    listener.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "__REPLY_TO__:alice\neither form\n");
    EXPECT_EQ(frame->answers, c.asks);
    EXPECT_EQ(answer, c.asks ? std::optional(kWord) : std::nullopt);
  }
  const auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u) << "only the one reset after the answer";
  EXPECT_EQ(rows[0].body, "either form");
}

TEST_F(DeliverTest, ARegistrationWhoseProcessDoesNotListenThereIsRemoved) {
  struct Case {
    std::string address;
    std::uint32_t pid;
    bool row_kept;
  };
  const Case cases[] = {
      {closed_address(), dead_pid(), false},
      {closed_address(), platform::current_pid(), false},  // alive, but listening elsewhere
      {"not an address", dead_pid(), true},
      {"10.255.255.1:9", dead_pid(), true},  // never dialled: not loopback
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(register_agent(test::id("bob"), c.address, c.pid, root()));
    EXPECT_EQ(deliver_message(test::id("bob"), "alice", c.address), DeliveryRoute::Spooled);
    EXPECT_EQ(test::registered_address("bob", root()).has_value(), c.row_kept) << c.address;
    EXPECT_EQ(spooled("bob").back().body, c.address);
  }
}

// The port of a listener that died is taken by someone else: another
// listener of this user, or a program that is no listener of ours at all.
TEST_F(DeliverTest, AnAddressTheRegisteredProcessDoesNotHoldIsNeverDialled) {
  Listener carol = std::move(*Listener::bind(test::id("carol"), 500ms));
  platform::Socket foreign = platform::listen_loopback().value();
  const std::string foreign_address = platform::local_address(foreign).value();
  const std::pair<std::string, std::uint32_t> rows[] = {
      {carol.address(), dead_pid()},
      {foreign_address, static_cast<std::uint32_t>(getppid())},  // alive, holds nothing there
  };
  for (const auto& [address, pid] : rows) {
    ASSERT_TRUE(register_agent(test::id("bob"), address, pid, root()));
    EXPECT_EQ(deliver_message(test::id("bob"), "alice", "for bob"), DeliveryRoute::Spooled);
    EXPECT_EQ(lookup_agent(test::id("bob"), root()), std::nullopt) << "stale, so removed";
  }
  EXPECT_EQ(test::take_frame(carol, Clock::now() + 100ms), std::nullopt);
  EXPECT_FALSE(platform::wait_readable(foreign, 0ms)) << "nobody even connected";
  EXPECT_EQ(spooled("bob").size(), 2u);
}

TEST_F(DeliverTest, AListenerThatNeverTakesTheMessageLeavesItToTheSpool) {
  // Bound and registered, but nobody accepts: the hand-over times out.
  Listener stalled = std::move(Listener::bind(test::id("bob"), 500ms).value());
  EXPECT_EQ(deliver_message(test::id("bob"), "alice", "waited"), DeliveryRoute::Spooled);
  EXPECT_EQ(spooled("bob").at(0).body, "waited");
  // The listener that wakes up later finds the sender gone and takes nothing.
  EXPECT_EQ(test::take_frame(stalled, Clock::now() + 100ms), std::nullopt);
}

TEST_F(DeliverTest, ABodyTooLargeForAFrameGoesStraightToTheSpool) {
  auto received = listen_once("bob", 2s);
  const std::string body(kMaxFramePayload, 'x');  // plus the line feed: one byte too many
  EXPECT_EQ(deliver_message(test::id("bob"), "", body), DeliveryRoute::Spooled);
  EXPECT_EQ(received.get(), std::nullopt);
  EXPECT_EQ(spooled("bob").at(0).body.size(), body.size());
}

TEST_F(DeliverTest, FailsOnlyWhenTheSpoolRefusesToo) {
  fs::create_directories(perch("bob") / "spool.db");  // a folder where the file belongs
  auto r = deliver_message(test::id("bob"), "", "lost?");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  deliver_body_anonymous(test::id("bob"), "ignored");  // reports nothing
  deliver_body(test::id("bob"), "alice", "ignored");
}

}  // namespace
}  // namespace tamsel
