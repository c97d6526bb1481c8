/*
 * Tests the loopback listener of the perch bob, bound under a scratch tamselery root with bob's
 * info.json as its record. A taken frame is answered by an orderly close when acknowledged and by
 * a reset when refused or dropped. Senders that answer get one question byte and are taken only on
 * the right reply. Other tests cover keep_registered restoring a lost row, bad frames reset while
 * listening goes on, and what release on destruction does to the row, the record and queued
 * connections unless disarmed.
 */
#include "common/messaging/listener.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/messaging/frame.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ListenerTest : public test::HomeTest {
 protected:
  ListenerPlaces places() const {
    const fs::path root = scratch.root() / "tamselery";
    // The second place is bob's record, which keep_registered and release rewrite when it parses
    // and names them.
    return {root, root / "bob" / "info.json"};
  }

  fs::path perch() const { return places().perch_root / "bob"; }

  // step caps how long a single wait may block, whatever the deadline passed to a take.
  Listener bind(std::chrono::milliseconds step = 500ms) {
    fs::create_directories(perch());
    auto listener = Listener::bind_at(test::id("bob"), step, places());
    EXPECT_TRUE(listener) << listener.error().message;
    return std::move(*listener);
  }

  platform::Socket connect(const Listener& listener) {
    return std::move(
        platform::connect_to(*platform::parse_socket_address(listener.address()), 2s).value());
  }

  // Two seconds is the deadline for every send and take expected to finish at once.
  static auto soon() { return Clock::now() + 2s; }

  void write_info(const std::string& text) { std::ofstream(places().info_path) << text; }
  std::string read_info() {
    std::ifstream in(places().info_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ListenerTest, BindRegistersTheLoopbackAddress) {
  Listener listener = bind();
  EXPECT_TRUE(listener.address().starts_with("127.0.0.1:"));
  EXPECT_EQ(test::registered_address("bob", places().perch_root), listener.address());
  EXPECT_EQ(test::registered_pid("bob", places().perch_root), platform::current_pid());
  EXPECT_TRUE(lookup_agent(test::id("bob"), places().perch_root)->asks);

  // A .registry folder made by hand in another root makes registration fail, and bind then fails
  // with the given prefix.
  fs::create_directories(scratch.root() / "blocked" / ".registry");
  auto refused = Listener::bind_at(test::id("bob"), 500ms, {scratch.root() / "blocked", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to register address: "));
}

TEST_F(ListenerTest, AWaitIsBoundedByTheStepAndTheDeadline) {
  struct Case {
    std::chrono::milliseconds step;
    std::chrono::milliseconds deadline;  // from now
    std::chrono::milliseconds at_most;
  };
  // The margins are wide on purpose: each case tells a wait of a fraction of a second from
  // one of a whole minute, whatever the load on the machine.
  const Case cases[] = {{60s, 100ms, 15s}, {60s, -50ms, 15s}, {150ms, 60s, 15s}};
  for (const Case& c : cases) {
    Listener listener = bind(c.step);
    const auto start = Clock::now();
    EXPECT_EQ(test::take_frame(listener, start + c.deadline), std::nullopt);
    EXPECT_LT(Clock::now() - start, c.at_most) << c.step.count() << " " << c.deadline.count();
  }
}

TEST_F(ListenerTest, AFrameArrivesWholeAndTheSenderHearsOnlyWhatBecameOfIt) {
  Listener listener = bind();
  // Acknowledged: an orderly close.
  platform::Socket client = connect(listener);
  ASSERT_TRUE(write_frame(client, "alice", "hello world", soon()));
  // The payload gains a reply header naming the sender and a trailing newline; the sender hears
  // nothing until acknowledge.
  auto incoming = listener.blocking_until(soon());
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->payload(), "__REPLY_TO__:alice\nhello world\n");
  EXPECT_EQ(platform::wait_for_peer_close(client, 100ms), platform::PeerEnd::TimedOut)
      << "nothing is said before the message is dealt with";
  incoming->acknowledge();
  EXPECT_EQ(platform::wait_for_peer_close(client, 2s), platform::PeerEnd::Closed);

  // Refused, or dropped as a killed process drops it: a reset, so the
  // sender keeps the message.
  for (bool refuse : {true, false}) {
    platform::Socket sender = connect(listener);
    ASSERT_TRUE(write_frame(sender, "alice", "kept by its sender", soon()));
    {
      // The scope ends the taken message unanswered on the second pass, as a killed process would.
      auto taken = listener.blocking_until(soon());
      ASSERT_TRUE(taken);
      if (refuse) taken->refuse();
    }
    // Refusing and dropping both reset the connection, so the sender knows the message was not
    // taken.
    EXPECT_EQ(platform::wait_for_peer_close(sender, 2s), platform::PeerEnd::Reset) << refuse;
  }
}

// A sender that answers is asked once its frame is read, and its message
// is taken only once it has said that it still waits; until the message is
// dealt with it hears nothing more.
TEST_F(ListenerTest, ASenderThatAnswersIsTakenOnlyOnceItSaysItStillWaits) {
  Listener listener = bind();
  struct Case {
    const char* name;
    std::optional<char> reply;  // nothing: it resets
    bool taken;
  };
  // Only kWord means the sender still waits; any other byte, or a reset, leaves nothing taken.
  const Case cases[] = {
      {"the word", kWord, true}, {"another byte", 'x', false}, {"a reset", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Socket sender = connect(listener);
    std::optional<char> asked;
    // The sender runs on its own thread because it must read the question and reply while
    // blocking_until waits.
    std::thread answering([&] {
      ASSERT_TRUE(write_frame(sender, "alice", "may I?", soon(), true));
      auto heard = platform::receive_byte(sender, 2s);
      if (heard) asked = *heard;
      // Without a reply the sender aborts its socket, which the listener sees as a reset.
      if (!c.reply) return sender.abort();
      ASSERT_TRUE(platform::send_all(sender, std::string_view(&*c.reply, 1), soon()));
    });
    auto incoming = listener.blocking_until(soon());
    // Joining before the checks makes sure asked is written before it is read.
    answering.join();
    EXPECT_EQ(asked, kQuestion);
    EXPECT_EQ(incoming.has_value(), c.taken);
    // After a reset there is no connection left to watch.
    if (!c.reply) continue;
    if (incoming) {
      EXPECT_EQ(incoming->payload(), "__REPLY_TO__:alice\nmay I?\n");
      EXPECT_EQ(platform::wait_for_peer_close(sender, 100ms), platform::PeerEnd::TimedOut);
      incoming->acknowledge();
    }
    EXPECT_EQ(platform::wait_for_peer_close(sender, 2s),
              c.taken ? platform::PeerEnd::Closed : platform::PeerEnd::Reset);
  }
}

TEST_F(ListenerTest, ALostRegistrationIsMadeAgainAndAnotherListenersKept) {
  // The record names the listener that took the registration back; one
  // that does not read is left as it is.
  InfoJson info =
      InfoJson::create("bob", "listen", test::dead_pid(), "s-1", PerchState::Live, 77, "/w");
  // The record starts with a dead pid; after keep_registered it must name this process with every
  // other field unchanged.
  fs::create_directories(perch());
  ASSERT_TRUE(write_info_json(places().info_path, info));
  Listener listener = bind();
  // Removing this process's row is the lost registration keep_registered has to make again.
  ASSERT_TRUE(unregister_agent(test::id("bob"), platform::current_pid(), places().perch_root));
  ASSERT_TRUE(listener.keep_registered());
  EXPECT_EQ(test::registered_address("bob", places().perch_root), listener.address());
  info.pid = PidValue::number(platform::current_pid());
  EXPECT_EQ(read_info_json(places().info_path).value(), info);
  // From here the record does not parse, so it must stay byte for byte while the row is still
  // repaired.
  write_info("{not json");

  // A stand-in that died (a killed ring) leaves a row of its own behind.
  ASSERT_TRUE(
      register_agent(test::id("bob"), "127.0.0.1:9", test::dead_pid(), places().perch_root));
  ASSERT_TRUE(listener.keep_registered());
  EXPECT_EQ(test::registered_pid("bob", places().perch_root), platform::current_pid());
  EXPECT_EQ(read_info(), "{not json");

  // A live one that listens where its row says keeps it.
  Listener other = std::move(*Listener::bind_at(test::id("bob-2"), 500ms, places()));
  ASSERT_TRUE(register_agent(test::id("bob"), other.address(), platform::current_pid(),
                             places().perch_root));
  ASSERT_TRUE(listener.keep_registered());
  // A row whose pid lives and whose address listens is kept, so bob stays with the other listener.
  EXPECT_EQ(test::registered_address("bob", places().perch_root), other.address());
}

TEST_F(ListenerTest, RefusedFramesAreResetAndTheListenerGoesOn) {
  Listener listener = bind();
  struct Case {
    std::string bytes;
    std::string note;
  };
  // The first case announces a body larger than the listener accepts, as its note says; the second
  // carries a \xff byte, which is never valid UTF-8.
  const Case cases[] = {
      {std::string("\x01\x00\x00\x01", 4) + "x", "Message too large: 16777217 bytes"},
      {std::string("\x00\x00\x00\x02", 4) + "\xff\n", "valid UTF-8"},
  };
  for (const Case& c : cases) {
    platform::Socket client = connect(listener);
    ASSERT_TRUE(platform::send_all(client, c.bytes, soon()));
    // The listener writes a one-line note to stderr for each refused frame; capturing it lets the
    // note be checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::take_frame(listener, soon()), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[tamsel] ")) << err;
    EXPECT_NE(err.find(c.note), std::string::npos) << err;
    EXPECT_EQ(platform::wait_for_peer_close(client, 2s), platform::PeerEnd::Reset);
  }
  platform::Socket client = connect(listener);
  // With an empty sender the payload has no reply header, only the body and newline, and its
  // arrival shows the listener went on.
  ASSERT_TRUE(write_frame(client, "", "still listening", soon()));
  EXPECT_EQ(test::take_frame(listener, soon()), "still listening\n");
}

TEST_F(ListenerTest, ASenderThatLetGoOfItsSocketIsNotHeard) {
  Listener listener = bind();
  {
    // The socket closes as the scope ends, right after the frame is written, so the sender is gone
    // before the listener reads.
    platform::Socket client = connect(listener);
    ASSERT_TRUE(write_frame(client, "mallory", "anyone could have sent this", soon()));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::take_frame(listener, soon()), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused a connection"),
            std::string::npos);
}

// What is queued goes back to its senders unread: each spools its own.
TEST_F(ListenerTest, ReleaseUnregistersMarksTheRecordAndRefusesWhatIsQueued) {
  fs::create_directories(perch());
  // The record names this process, so release treats it as its own and marks its pid BUSY.
  InfoJson info = InfoJson::create("bob", "listen", platform::current_pid(), "s-1",
                                   PerchState::Live, 77, "/w");
  ASSERT_TRUE(write_info_json(places().info_path, info));
  platform::Socket first, second;
  {
    Listener listener = bind();
    first = connect(listener);
    second = connect(listener);
    // first asked to answer and second did not; release resets both, asking neither.
    ASSERT_TRUE(write_frame(first, "alice", "queued one", soon(), true));
    ASSERT_TRUE(write_frame(second, "", "queued two", soon()));
  }
  EXPECT_EQ(test::registered_address("bob", places().perch_root), std::nullopt);
  info.pid = PidValue::text("BUSY");
  EXPECT_EQ(read_info_json(places().info_path).value(), info);
  EXPECT_EQ(platform::receive_byte(first, 2s), std::unexpected(platform::PeerEnd::Reset))
      << "refused unasked";
  EXPECT_EQ(platform::wait_for_peer_close(second, 2s), platform::PeerEnd::Reset);
  // Release writes none of the queued frames into bob's spool.
  EXPECT_FALSE(fs::exists(perch() / "spool.db")) << "nothing of theirs is written here";
}

TEST_F(ListenerTest, ReleaseLeavesWhatIsNotItsOwn) {
  // A record that does not parse stays as it was.
  fs::create_directories(perch());
  write_info("{not json");
  { Listener listener = bind(); }
  EXPECT_EQ(read_info(), "{not json");

  // A registration and a record taken over by another listener stay: that
  // one still listens.
  const InfoJson newer = InfoJson::create("bob", "listen", platform::current_pid() + 1, "s-1",
                                          PerchState::Live, std::nullopt, std::nullopt);
  {
    Listener listener = bind();
    ASSERT_TRUE(register_agent(test::id("bob"), "127.0.0.1:9", platform::current_pid() + 1,
                               places().perch_root));
    ASSERT_TRUE(write_info_json(places().info_path, newer));
  }
  EXPECT_EQ(test::registered_address("bob", places().perch_root), "127.0.0.1:9");
  EXPECT_EQ(read_info_json(places().info_path).value(), newer);
}

TEST_F(ListenerTest, ADisarmedReleaseOnlyCloses) {
  fs::create_directories(perch());
  const std::string record = InfoJson::create("bob", "listen", 4242, "", PerchState::Listener,
                                              std::nullopt, std::nullopt)
                                 .serialize();
  write_info(record);
  std::string address;
  {
    Listener listener = bind();
    address = listener.address();
    // disarm makes release a plain close: the row and the record stay as they were and the port
    // stops accepting.
    listener.disarm();
  }
  EXPECT_EQ(test::registered_address("bob", places().perch_root), address);
  EXPECT_EQ(read_info(), record);
  EXPECT_FALSE(platform::connect_to(*platform::parse_socket_address(address), 2s));
}

}  // namespace
}  // namespace tamsel
