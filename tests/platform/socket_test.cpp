#include "platform/socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/stop_signal.hpp"
#include "support/background.hpp"
#include "support/loopback.hpp"

namespace tamsel::platform {
namespace {

using namespace std::chrono_literals;

auto soon() { return std::chrono::steady_clock::now() + 2s; }

using test::connected_pair;
using Pair = test::LoopbackPair;

TEST(SocketAddress, ParsesTheTextFormsTheRegistryHolds) {
  struct Case {
    const char* text;
    bool parses;
    const char* round_trip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:40123", true, "127.0.0.1:40123", true},
      {"127.8.9.10:1", true, "127.8.9.10:1", true},
      {"[::1]:5000", true, "[::1]:5000", true},
      {"10.0.0.5:80", true, "10.0.0.5:80", false},
      {"[2001:db8::1]:80", true, "[2001:db8::1]:80", false},
      {"0.0.0.0:80", true, "0.0.0.0:80", false},
      {"localhost:80", false, "", false},
      {"127.0.0.1", false, "", false},
      {"127.0.0.1:", false, "", false},
      {"127.0.0.1:65536", false, "", false},
      {"127.0.0.1:-1", false, "", false},
      {"::1:5000", false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    auto address = parse_socket_address(c.text);
    ASSERT_EQ(address.has_value(), c.parses) << c.text;
    if (!address) continue;
    EXPECT_EQ(to_string(*address), c.round_trip);
    EXPECT_EQ(is_loopback(*address), c.loopback) << c.text;
  }
}

TEST(Socket, ListenerIsOnLoopbackWithASystemPort) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener);
  auto text = local_address(*listener).value();
  EXPECT_TRUE(text.starts_with("127.0.0.1:")) << text;
  EXPECT_NE(text, "127.0.0.1:0");
  EXPECT_FALSE(accept_connection(*listener, 1s)) << "nothing queued: no wait";
  EXPECT_FALSE(wait_readable(*listener, 0ms));
}

TEST(Socket, ConnectToAClosedPortFailsAtOnce) {
  std::string address;
  {
    auto listener = listen_loopback().value();
    address = local_address(listener).value();
  }
  // Refused, not timed out: the kernel answered at once.
  auto r = connect_to(*parse_socket_address(address), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Connection refused");
}

TEST(Socket, BytesTravelAndAStalledPeerTimesOut) {
  Pair p = connected_pair();
  ASSERT_TRUE(send_all(p.client, "hello", soon()));
  EXPECT_EQ(receive_exact(p.server, 5, std::chrono::steady_clock::now() + 1s).value(), "hello");
  auto stalled = receive_exact(p.server, 1, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "Connection timed out");
  p.client.close();
  auto ended = receive_exact(p.server, 1, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "unexpected end of stream");
}

TEST(Socket, SendsFailWithoutSignalOnAResetPeerAndTimeOutOnAStalledOne) {
  ignore_sigpipe();
  const std::string big(64 << 20, 'x');  // more than the kernel buffers hold
  {
    Pair p = connected_pair();
    auto r = send_all(p.client, big, std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Connection timed out");
  }
  {
    Pair p = connected_pair();
    p.server.abort();
    EXPECT_FALSE(send_all(p.client, big, soon()));
  }
}

TEST(Socket, WaitForPeerCloseTellsCloseFromResetAndTimeOut) {
  {
    Pair p = connected_pair();
    EXPECT_EQ(wait_for_peer_close(p.client, 30ms), PeerEnd::TimedOut);
    ASSERT_TRUE(send_all(p.server, "ignored", soon()));
    p.server.close();
    EXPECT_EQ(wait_for_peer_close(p.client, 1s), PeerEnd::Closed);
  }
  {
    Pair p = connected_pair();
    p.server.abort();
    EXPECT_EQ(wait_for_peer_close(p.client, 1s), PeerEnd::Reset);
  }
  {
    // A connection still queued when the listener closes is reset.
    Socket listener = listen_loopback().value();
    auto address = parse_socket_address(local_address(listener).value());
    Socket client = connect_to(*address, 2s).value();
    listener.close();
    EXPECT_EQ(wait_for_peer_close(client, 1s), PeerEnd::Reset);
  }
}

// A listener killed before it has read a connection refuses what came on
// it, whenever it died: an accepted connection resets on any close but an
// orderly one from its first moment. And an end read before the peer has
// acknowledged what the sender wrote (it had closed in order before the
// bytes came, and resets on them) is a refusal, whichever wait reads it;
// once it had every byte, an end is a close, though a reset follow it (as
// the system sends one after the close of a socket it cannot keep).
TEST(Socket, AnEndBeforeTheSendersBytesWereTakenIsAReset) {
  {
    Pair p = connected_pair();
    p.server = Socket();  // dropped, as by a process that dies
    EXPECT_EQ(receive_byte(p.client, 1s), std::unexpected(PeerEnd::Reset));
  }
  const struct {
    const char* name;
    std::function<PeerEnd(const Socket&)> wait;
  } waits[] = {
      {"receive_byte",
       [](const Socket& s) {
         auto heard = receive_byte(s, 1s);
         return heard ? PeerEnd::TimedOut : heard.error();
       }},
      {"wait_for_peer_close", [](const Socket& s) { return wait_for_peer_close(s, 1s); }},
      {"await_peer_close", [](const Socket& s) { return await_peer_close(s, 1s); }},
  };
  ignore_sigpipe();
  for (bool taken : {false, true}) {
    for (const auto& w : waits) {
      SCOPED_TRACE(fmt::format("{}, the bytes {}", w.name, taken ? "taken" : "not taken"));
      Pair p = connected_pair();
      if (!taken) p.server.close();
      ASSERT_TRUE(send_all(p.client, "the frame", soon()));
      if (taken) {
        ASSERT_TRUE(receive_exact(p.server, 9, soon()));
        ASSERT_EQ(::shutdown(p.server.fd(), SHUT_WR), 0);
        p.server.abort();
      }
      // Once the peer's reset has come back.
      ASSERT_TRUE(test::eventually([&] {
        pollfd f{p.client.fd(), POLLIN, 0};
        return ::poll(&f, 1, 0) == 1 && (f.revents & POLLERR);
      }));
      EXPECT_EQ(w.wait(p.client), taken ? PeerEnd::Closed : PeerEnd::Reset);
    }
  }
}

TEST(Socket, AByteOrThePeersEndComesAndTheUnboundedWaitEndsOnlyWithThePeer) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> peer;
    std::expected<char, PeerEnd> heard;
  };
  const Case cases[] = {
      {"a byte", [](Pair& p) { ASSERT_TRUE(send_all(p.server, "?!", soon())); }, '?'},
      {"a close", [](Pair& p) { p.server.close(); }, std::unexpected(PeerEnd::Closed)},
      {"a reset", [](Pair& p) { p.server.abort(); }, std::unexpected(PeerEnd::Reset)},
      {"silence", [](Pair&) {}, std::unexpected(PeerEnd::TimedOut)},
  };
  for (const Case& c : cases) {
    Pair p = connected_pair();
    c.peer(p);
    EXPECT_EQ(receive_byte(p.client, 50ms), c.heard) << c.name;
  }
  for (bool reset : {false, true}) {
    Pair p = connected_pair();
    std::thread peer([&] {
      ASSERT_TRUE(send_all(p.server, "discarded", soon()));
      reset ? p.server.abort() : p.server.close();
    });
    EXPECT_EQ(await_peer_close(p.client, 50ms), reset ? PeerEnd::Reset : PeerEnd::Closed);
    peer.join();
  }
  // A peer that stays silent holds the wait no longer than the time it
  // leaves once this process is asked to stop, also by a stop that came
  // just before it began (in a child: the stop flag is the process's).
  Pair p = connected_pair();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a wait that ignored its time ends with the child
    catch_stop_signals();
    ::raise(SIGTERM);
    const PeerEnd end = await_peer_close(p.client, 100ms);
    ::_exit(end == PeerEnd::TimedOut && stop_requested() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the peer of an unbounded wait does, and when the waiting process is
// asked to stop against it.
enum class Peer { Resets, Closes, StaysSilent };
enum class Stop { BeforeTheWait, DuringIt, JustAfterThePeersEnd };

// True while this process's main thread is blocked in poll(): the call it
// is in, by its number (a kernel that hides where a task waits still shows
// that).
bool main_thread_polls() {
  std::ifstream in(fmt::format("/proc/self/task/{}/syscall", ::getpid()));
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// What a child exits with when its peer never saw the wait begin.
constexpr int kNeverWaited = 10;

// await_peer_close in a fresh child (the stop flag is the process's and is
// never lowered), the peer played by a thread of the child that stops the
// child with SIGTERM at the moment given. The child exits with the end it
// heard.
int awaited_in_child(Peer peer, Stop stop) {
  const pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::alarm(30);  // a wait that ignored its bound ends with the child
  catch_stop_signals();
  Pair p = connected_pair();
  auto end = [&] {
    if (peer == Peer::Resets) p.server.abort();
    if (peer == Peer::Closes) p.server.close();
  };
  bool waited = true;
  std::thread other([&] {
    if (stop == Stop::BeforeTheWait) return end();
    waited = test::eventually(main_thread_polls);
    if (stop == Stop::JustAfterThePeersEnd) end();
    ::kill(::getpid(), SIGTERM);
    if (stop == Stop::DuringIt) {
      // The stop has cut the wait short; the end comes in the time left.
      waited = waited && test::eventually([] { return stop_requested() && main_thread_polls(); });
      end();
    }
  });
  if (stop == Stop::BeforeTheWait) ::raise(SIGTERM);
  // Only a silent peer runs out the time left after the stop.
  const PeerEnd heard = await_peer_close(p.client, peer == Peer::StaysSilent ? 50ms : 30s);
  other.join();
  ::_exit(waited ? static_cast<int>(heard) : kNeverWaited);
}

// An end that the wait has read stands, whenever the stop comes: a reset
// read before a stop is a reset still, and its message goes to the spool.
// Only a wait that the stop cut short goes on, and then hears the end that
// comes in the time left. A stop just after the peer's end falls between
// the read and the look at the stop flag only now and then, so that case
// runs in many fresh children.
TEST(Socket, AnEndReadBeforeAStopStandsAndAWaitTheStopCutShortGoesOn) {
  const struct {
    Peer peer;
    const char* name;
    PeerEnd heard;
  } peers[] = {
      {Peer::Resets, "a reset", PeerEnd::Reset},
      {Peer::Closes, "a close", PeerEnd::Closed},
      {Peer::StaysSilent, "silence", PeerEnd::TimedOut},
  };
  const struct {
    Stop stop;
    const char* name;
    int children;
  } stops[] = {
      {Stop::BeforeTheWait, "a stop before the wait", 1},
      {Stop::DuringIt, "a stop during it", 1},
      {Stop::JustAfterThePeersEnd, "a stop just after the peer's end", 30},
  };
  for (const auto& peer : peers) {
    for (const auto& stop : stops) {
      int wrong = 0;
      for (int n = 0; n < stop.children; ++n) {
        const int status = awaited_in_child(peer.peer, stop.stop);
        ASSERT_NE(status, kNeverWaited) << peer.name << ", " << stop.name;
        if (status != static_cast<int>(peer.heard)) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << peer.name << ", " << stop.name << ": " << wrong << " of "
                          << stop.children << " children heard another end";
    }
  }
}

}  // namespace
}  // namespace tamsel::platform
