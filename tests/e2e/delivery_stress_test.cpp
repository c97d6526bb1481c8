// Several `send` processes at once while the receiver stops and starts
// again and again: every message arrives, over TCP or from the spool. An
// orderly stop repeats nothing; a kill may repeat a message (reported),
// never lose one. A port a killed listener left never takes a message.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/messaging/frame.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "support/agent_id.hpp"
#include "support/background.hpp"
#include "support/hook_items.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body that names its number, padded to `size` bytes.
std::string fmt_body(int i, std::size_t size) {
  std::string body = "message-" + std::to_string(i) + "-";
  body.resize(std::max(size, body.size()), 'x');
  return body;
}

TEST(DeliveryStress, EveryMessageArrivesExactlyOnceAcrossReceiverRestarts) {
  ScratchHome scratch;
  constexpr int kSenders = 6;
  constexpr int kMessagesEach = 12;
  const auto perch = tamselery_dir() / "bob";

  std::mutex mutex;
  std::map<std::string, int> arrived;  // body -> times
  auto record = [&](const std::string& body) {
    std::lock_guard lock(mutex);
    ++arrived[body];
  };
  auto drain_spool = [&] {
    for (const SpoolRow& row : drain_non_deferred_at(perch).value_or(std::vector<SpoolRow>{})) {
      record(row.body);
    }
  };

  // The receiver: listens for a while, is stopped (its release refuses what
  // is queued, which each sender spools), stays away for a moment, starts
  // again.
  std::atomic<bool> sending{true};
  int restarts = 0;
  std::thread receiver([&] {
    while (sending) {
      {
        auto listener = Listener::bind(test::id("bob"), 20ms);
        ASSERT_TRUE(listener) << listener.error().message;
        const auto until = Clock::now() + 150ms;
        while (Clock::now() < until) {
          drain_spool();
          if (auto payload = test::take_frame(*listener, until)) record(parse_payload(*payload).body);
        }
      }
      ++restarts;
      std::this_thread::sleep_for(60ms);
    }
  });

  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kMessagesEach; ++m) {
        RunResult r = run_tamsel({"send", "bob", "sender" + std::to_string(s)},
                                 {.input = "message " + std::to_string(s) + "." + std::to_string(m)});
        if (r.exit_code != 0) ++failures;
      }
    });
  }
  for (auto& t : senders) t.join();
  sending = false;
  receiver.join();
  drain_spool();

  EXPECT_EQ(failures, 0);
  EXPECT_GE(restarts, 2) << "the receiver was stopped while messages were on their way";
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kSenders * kMessagesEach));
  for (int s = 0; s < kSenders; ++s) {
    for (int m = 0; m < kMessagesEach; ++m) {
      const std::string body = "message " + std::to_string(s) + "." + std::to_string(m);
      EXPECT_EQ(arrived[body], 1) << body;
    }
  }
}

TEST(DeliveryStress, PollStoppedBySigtermAndStartedAgainLosesAndRepeatsNothing) {
  ScratchHome scratch;
  constexpr int kSenders = 5;
  constexpr int kMessagesEach = 24;
  std::map<std::string, int> arrived;
  // Listening (and catching SIGTERM) once its registration is in place.
  auto listening = [](Background& poll) {
    return eventually(
        [&] {
          return test::registered_pid("bob", tamselery_dir()) == static_cast<std::uint32_t>(poll.pid());
        },
        30s);
  };
  auto count = [&](const std::string& line) {
    const auto open = line.find('>');
    const auto close = line.rfind("</EVENT>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
    ++arrived[line.substr(open + 1, close - open - 1)];
  };
  // Reads event lines until the stream pauses for `quiet`, or a while passed.
  auto take_lines = [&](Background& poll, std::chrono::milliseconds quiet) {
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
      auto line = poll.read_line(quiet);
      if (!line) break;
      count(*line);
    }
  };
  // Every line a stopped poll still prints, up to the end of its output.
  auto take_rest = [&](Background& poll) {
    const std::string rest = poll.read_rest();
    for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
      count(rest.substr(at, end - at));
    }
  };

  std::atomic<int> failures{0};
  // The second half of each sender's messages waits for the first restart,
  // so that messages are on their way across restarts however fast the
  // machine sends.
  std::atomic<bool> restarted{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kMessagesEach; ++m) {
        if (m == kMessagesEach / 2) eventually([&] { return restarted.load(); });
        RunResult r = run_tamsel({"send", "bob", "sender" + std::to_string(s)},
                                 {.input = "message " + std::to_string(s) + "." + std::to_string(m)});
        if (r.exit_code != 0) {
          ++failures;
          ADD_FAILURE() << "send failed (" << r.exit_code << "): " << r.err;
        }
      }
    });
  }
  std::atomic<int> finished{0};
  std::thread watcher([&] {
    for (auto& t : senders) t.join();
    finished = 1;
  });
  // Each run listens for a while, is stopped with SIGTERM and is started
  // again; a last run takes what the spool still holds.
  auto run_poll = [&](std::chrono::milliseconds quiet) {
    Background poll({"poll", "bob", "listen", "--timeout", "50"});
    EXPECT_TRUE(listening(poll)) << poll.err() << " registered pid "
                                 << test::registered_pid("bob", tamselery_dir()).value_or(0)
                                 << " poll pid " << poll.pid();
    take_lines(poll, quiet);
    poll.signal(SIGTERM);
    take_rest(poll);
    EXPECT_EQ(poll.wait(), 0) << poll.err();
  };
  int restarts = 0;
  for (; !finished && !testing::Test::HasFailure(); ++restarts) {
    run_poll(300ms);
    restarted = true;
  }
  watcher.join();
  run_poll(1s);

  EXPECT_EQ(failures, 0);
  EXPECT_GE(restarts, 2);
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kSenders * kMessagesEach));
  for (int s = 0; s < kSenders; ++s) {
    for (int m = 0; m < kMessagesEach; ++m) {
      const std::string body = "message " + std::to_string(s) + "." + std::to_string(m);
      EXPECT_EQ(arrived[body], 1) << body;
    }
  }
}

// Bodies counted by content from what listeners printed and what still
// waits in a spool.
class Tally {
 public:
  // Each complete event line of `output`; a line a kill cut short is no message.
  void printed(const std::string& output) {
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
      line(output.substr(at, end - at));
    }
  }
  void line(const std::string& line) {
    const auto open = line.find('>');
    if (!line.starts_with("<EVENT ") || !line.ends_with("</EVENT>")) return;
    ++seen_[line.substr(open + 1, line.size() - open - 1 - 8)];
  }
  void body(const std::string& body) { ++seen_[body]; }
  void waiting(const std::filesystem::path& perch) {
    for (const SpoolRow& row : peek_all_at(perch).value_or(std::vector<SpoolRow>{})) ++seen_[row.body];
  }
  // Fails for every body not seen; reports the ones seen more than once,
  // and gives their number.
  int expect_all(const std::vector<std::string>& bodies) {
    int repeated = 0;
    for (const std::string& body : bodies) {
      EXPECT_GE(seen_[body], 1) << "lost: " << body.substr(0, 40);
      if (seen_[body] > 1) ++repeated;
    }
    testing::Test::RecordProperty("repeated", repeated);
    std::printf("[ delivery ] %zu messages, %d came more than once\n", bodies.size(), repeated);
    return repeated;
  }
  int times(const std::string& body) { return seen_[body]; }

 private:
  std::map<std::string, int> seen_;
};

// True while `pid` is blocked writing into a full pipe.
bool blocked_on_a_full_pipe(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan(std::istreambuf_iterator<char>(in), {});
  return wchan.find("pipe_write") != std::string::npos;
}

// The bound of a wait that only a hang reaches, however loaded the machine.
constexpr std::chrono::milliseconds kHang = 120s;

// Sends each body from its own thread, `parallel` at a time, each once
// `before` (given the body's index) has returned; gives the bodies whose
// send reported success.
std::vector<std::string> send_all(const std::string& to, const std::vector<std::string>& bodies,
                                  int parallel,
                                  const std::function<void(std::size_t)>& before = {}) {
  std::mutex mutex;
  std::vector<std::string> sent;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < parallel; ++t) {
    senders.emplace_back([&] {
      for (std::size_t i; (i = next++) < bodies.size();) {
        if (before) before(i);
        // A send is bounded by its own time-outs; the runner's only ends a hang.
        RunResult r = run_tamsel({"send", to, "a"}, {.input = bodies[i], .timeout = kHang});
        if (r.exit_code != 0) ADD_FAILURE() << "send failed (" << r.exit_code << "): " << r.err;
        std::lock_guard lock(mutex);
        if (r.exit_code == 0) sent.push_back(bodies[i]);
      }
    });
  }
  for (auto& t : senders) t.join();
  return sent;
}

// A listener whose reader stalls has queued rows to print when it is
// killed or hung up on: what it had not printed is still queued.
TEST(DeliveryStress, AStalledReaderLosesNoQueuedMessageToAKillOrAHangUp) {
  for (int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(sig);
    ScratchHome scratch;
    const auto perch = *resolve_perch_root(test::id("bob"));
    std::vector<std::string> bodies;
    for (int i = 0; i < 400; ++i) bodies.push_back(fmt_body(i, 300));
    for (const std::string& body : bodies) ASSERT_TRUE(spool_message_at(perch, "a", body));

    Background poll({"poll", "bob", "listen"});  // nobody reads its output yet
    ASSERT_TRUE(eventually([&] { return blocked_on_a_full_pipe(poll.pid()); })) << poll.err();
    poll.signal(sig);
    ASSERT_TRUE(poll.wait());
    Tally tally;
    tally.printed(poll.read_rest());
    tally.waiting(perch);
    const int repeated = tally.expect_all(bodies);
    // A hang-up ends the stuck write: the lines that went out whole are
    // settled, the one cut short stays queued.
    if (sig == SIGHUP) {
      EXPECT_EQ(repeated, 0);
    }
  }
}

// Acknowledged means printed: a listener killed while its output is stuck
// has acknowledged nothing it did not print.
TEST(DeliveryStress, AMessageOverTcpIsAcknowledgedOnlyOnceItIsOut) {
  ScratchHome scratch;
  // A psyche's listener prints each message as one line, however long.
  Background poll({"poll", "bob-psyche", "listen", "--psyche", "--parent", "bob"});
  ASSERT_TRUE(eventually([&] {
    return test::registered_pid("bob-psyche", tamselery_dir()) == static_cast<std::uint32_t>(poll.pid());
  }));
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(fmt_body(i, 16000));
  std::vector<std::string> sent;
  std::thread senders([&] { sent = send_all("bob-psyche", bodies, 12); });
  ASSERT_TRUE(eventually([&] { return blocked_on_a_full_pipe(poll.pid()); })) << poll.err();
  poll.signal(SIGKILL);
  ASSERT_TRUE(poll.wait());
  const std::string printed = poll.read_rest();
  senders.join();
  Tally tally;
  tally.printed(printed);
  tally.waiting(*resolve_perch_root(test::id("bob-psyche")));
  tally.expect_all(sent);
  EXPECT_EQ(sent.size(), bodies.size());
}

// A listener whose reader stalls holds the sender of the message it is
// writing, however long the stall: the senders it has not come to meanwhile
// give up and spool theirs, and once the reader goes on, each message comes
// once.
TEST(DeliveryStress, AStalledReaderHandsNoMessageOutTwice) {
  ScratchHome scratch;
  const auto perch = *resolve_perch_root(test::id("bob-psyche"));
  // A psyche's listener prints each message as one line, however long.
  Background poll({"poll", "bob-psyche", "listen", "--psyche", "--parent", "bob", "--timeout", "50"});
  ASSERT_TRUE(eventually([&] {
    return test::registered_pid("bob-psyche", tamselery_dir()) == static_cast<std::uint32_t>(poll.pid());
  }));
  const std::string stuck = fmt_body(0, 200000);  // far more than a pipe holds
  std::vector<std::string> bodies{stuck};
  for (int i = 1; i <= 4; ++i) bodies.push_back(fmt_body(i, 20));
  std::vector<std::string> sent;
  std::thread first([&] { sent = send_all("bob-psyche", {stuck}, 1); });
  EXPECT_TRUE(eventually([&] { return blocked_on_a_full_pipe(poll.pid()); }, kHang)) << poll.err();
  // Sent once the listener is stuck, so each waits out its time after the
  // first one's: when they are back, the first one's time is up too.
  std::vector<std::string> later(bodies.begin() + 1, bodies.end());
  EXPECT_EQ(send_all("bob-psyche", later, static_cast<int>(later.size())).size(), later.size());
  Tally tally;
  for (std::size_t taken = 0; taken < bodies.size();) {
    auto line = poll.read_line(kHang);
    if (!line) break;
    tally.line(*line);
    taken = static_cast<std::size_t>(std::count_if(
        bodies.begin(), bodies.end(), [&](const std::string& body) { return tally.times(body) > 0; }));
  }
  first.join();
  poll.signal(SIGTERM);
  EXPECT_EQ(poll.wait(), 0) << poll.err();
  tally.printed(poll.read_rest());
  tally.waiting(perch);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(tally.expect_all(bodies), 0) << "messages handed out more than once";
}

// Many senders while the listener is killed or hung up on, again and again.
TEST(DeliveryStress, KillsAndHangUpsUnderManySendersLoseNothing) {
  ScratchHome scratch;
  const auto perch = *resolve_perch_root(test::id("bob"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 240; ++i) bodies.push_back(fmt_body(i, 20));
  Tally tally;
  std::atomic<bool> done{false};
  // The messages go in parts: the first at once, part p once p listeners
  // have been stopped and another one has registered, so that messages are
  // on their way across kills and hang-ups however fast the machine sends
  // and the listeners come back.
  constexpr std::size_t kParts = 4;
  std::atomic<std::size_t> registered{0};  // listeners that registered
  std::atomic<bool> rounds_over{false};
  std::vector<std::string> sent;
  std::thread senders([&] {
    sent = send_all("bob", bodies, 20, [&](std::size_t i) {
      const std::size_t part = i * kParts / bodies.size();
      if (part > 0) eventually([&] { return registered > part || rounds_over; }, kHang);
    });
    done = true;
  });
  auto run = [&](std::optional<int> sig) {
    Background poll({"poll", "bob", "listen", "--timeout", "50"});
    const bool listening = eventually(
        [&] {
          return test::registered_pid("bob", tamselery_dir()) == static_cast<std::uint32_t>(poll.pid());
        },
        kHang);
    EXPECT_TRUE(listening) << poll.err();
    if (listening) ++registered;
    // Listens until a few messages went through, or the senders are done.
    for (int lines = 0; lines < 15;) {
      auto line = poll.read_line(done ? 1s : 5s);
      if (!line) break;
      tally.line(*line);
      ++lines;
    }
    if (sig) poll.signal(*sig);
    else poll.signal(SIGTERM);
    EXPECT_TRUE(poll.wait(kHang));
    tally.printed(poll.read_rest(kHang));
  };
  int rounds = 0;
  for (; !done && !testing::Test::HasFailure() && rounds < 40; ++rounds) {
    run(rounds % 2 ? SIGHUP : SIGKILL);
  }
  rounds_over = true;
  senders.join();
  run(std::nullopt);  // the last one prints what the spool still holds
  tally.waiting(perch);
  EXPECT_GE(rounds, 2);
  tally.expect_all(sent);
  EXPECT_EQ(sent.size(), bodies.size());
}

// A socket listening on 127.0.0.1:`port`, of this process.
int take_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A killed listener's port is taken by a program that swallows whatever
// comes, then by another listener of ours: neither gets a message for bob.
TEST(DeliveryStress, APortAKilledListenerLeftTakesNoMessage) {
  ScratchHome scratch;
  const auto perch = *resolve_perch_root(test::id("bob"));
  std::string address;
  std::uint32_t dead = 0;
  {
    Background bob({"poll", "bob", "listen"});
    ASSERT_TRUE(eventually([&] {
      return test::registered_pid("bob", tamselery_dir()) == static_cast<std::uint32_t>(bob.pid());
    }));
    address = *test::registered_address("bob", tamselery_dir());
    dead = static_cast<std::uint32_t>(bob.pid());
    bob.signal(SIGKILL);
    bob.wait();
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::vector<std::string> bodies;
  for (int i = 0; i < 60; ++i) bodies.push_back(fmt_body(i, 20));

  // A foreign program: it acknowledges everything by closing in order.
  const int foreign = take_port(port);
  ASSERT_GE(foreign, 0) << "the port was taken by someone else first";
  std::atomic<int> swallowed{0};
  std::atomic<bool> open{true};
  std::thread swallower([&] {
    while (open) {
      pollfd p{foreign, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(foreign, nullptr, nullptr);
      if (c < 0) continue;
      ++swallowed;
      char buffer[4096];
      while (::read(c, buffer, sizeof buffer) > 0) {
      }
      ::close(c);
    }
  });
  std::vector<std::string> first(bodies.begin(), bodies.begin() + 30);
  EXPECT_EQ(send_all("bob", first, 10).size(), first.size());
  open = false;
  swallower.join();
  ::close(foreign);
  EXPECT_EQ(swallowed, 0);

  // Another listener of ours at the address bob's row names.
  Background carol({"poll", "carol", "listen", "--timeout", "50"});
  ASSERT_TRUE(eventually([&] { return test::registered_address("carol", tamselery_dir()).has_value(); }));
  ASSERT_TRUE(register_agent(test::id("bob"), *test::registered_address("carol", tamselery_dir()),
                             dead, tamselery_dir()));
  std::vector<std::string> second(bodies.begin() + 30, bodies.end());
  EXPECT_EQ(send_all("bob", second, 10).size(), second.size());
  ASSERT_EQ(run_tamsel({"send", "carol", "a"}, {.input = "for carol"}).exit_code, 0);
  Tally at_carol;
  for (std::optional<std::string> line; (line = carol.read_line()) &&
                                        line->find("for carol") == std::string::npos;) {
    at_carol.line(*line);
  }
  for (const std::string& body : bodies) EXPECT_EQ(at_carol.times(body), 0) << body;

  Tally at_bob;
  at_bob.waiting(perch);
  for (const std::string& body : bodies) EXPECT_EQ(at_bob.times(body), 1) << body;
}

// Claude Code runs the PreToolUse hooks of parallel tool calls at the same
// time: two hook-checks looking again and again, beside the listener of the
// same perch, while messages are spooled (for the listener and the hooks,
// or deferred, for the hooks alone) and dropped into its inbox, a few of
// them too large for one hook reply, which the hooks hand out in parts.
// Each one is handed out exactly once, whole, by one of them.
TEST(DeliveryStress, ParallelHooksAndTheListenerHandOutEachMessageOnce) {
  ScratchHome scratch;
  // The leak check that ends each process of a sanitized build stops the
  // world, which takes longer than a run is given where the processors are
  // kept busy; this counts messages, and the other suites look for leaks.
  scratch.set_env("ASAN_OPTIONS", "detect_leaks=0");
  const auto perch = *resolve_perch_root(test::id("pemrose"));
  Background poll({"poll", "pemrose", "listen", "--live", "--session-id", "s-1"});
  ASSERT_TRUE(eventually(
      [&] {
        return test::registered_pid("pemrose", tamselery_dir()) ==
               static_cast<std::uint32_t>(poll.pid());
      },
      kHang))
      << poll.err();

  std::mutex mutex;
  Tally tally;
  std::atomic<int> taken{0};
  // The parts of a large message come from either hook, in turn under the
  // perch's claim, but their replies are counted in whatever order the two
  // threads get to them: each part is put in its place, found by the token
  // that its message repeats throughout (a part is far longer than one).
  std::map<std::string, std::map<std::string, int>> parts;  // token -> "K of N" -> times
  std::map<std::string, std::map<std::string, std::string>> part_bodies;
  std::atomic<long long> parts_seen{0};  // each part of a large message counts once
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto line = poll.read_line(100ms)) {
        std::lock_guard lock(mutex);
        tally.line(*line);
        ++taken;
      }
    }
  });
  std::vector<std::thread> hooks;
  std::atomic<int> hook_runs{0};
  for (int h = 0; h < 2; ++h) {
    hooks.emplace_back([&] {
      while (!stop) {
        RunResult r = run_tamsel({"hook-check"}, {.input = R"({"session_id":"s-1"})"});
        ++hook_runs;
        if (r.exit_code != 0) ADD_FAILURE() << "hook-check failed: " << r.err;
        const auto reply = nlohmann::json::parse(r.out, nullptr, false);
        if (!r.out.empty() && reply.is_discarded()) ADD_FAILURE() << "not a hook reply: " << r.out;
        const std::string context =
            reply.is_object() ? reply["hookSpecificOutput"].value("additionalContext", "") : "";
        if (context.empty()) continue;
        std::lock_guard lock(mutex);
        for (HookItem& item : hook_items(context)) {
          if (item.part.empty()) {
            tally.body(item.body);
            ++taken;
            continue;
          }
          const std::size_t token_at = item.body.find("big-");
          const std::size_t token_end =
              token_at == std::string::npos ? token_at : item.body.find(';', token_at);
          const std::size_t of = item.part.find(" of ");
          if (token_end == std::string::npos || of == std::string::npos) {
            ADD_FAILURE() << "a part of no large message: " << item.part << " "
                          << item.body.substr(0, 40);
            continue;
          }
          const std::string token = item.body.substr(token_at, token_end + 1 - token_at);
          auto& seen = parts[token];
          if (++seen[item.part] == 1) ++parts_seen;
          part_bodies[token][item.part] = std::move(item.body);
          const std::size_t count = std::strtoul(item.part.c_str() + of + 4, nullptr, 10);
          if (seen.size() == count && seen[item.part] == 1) ++taken;
        }
      }
    });
  }

  constexpr int kMessages = 600;
  std::vector<std::string> bodies;
  for (int i = 0; i < kMessages; ++i) {
    // Every 60th a large one, deferred (i % 3 == 1): the hooks alone hand it out.
    if (i % 60 == 1) {
      std::string big;
      while (big.size() < 20000) big += "big-" + std::to_string(i) + ";";
      bodies.push_back(std::move(big));
    } else {
      bodies.push_back("m-" + std::to_string(i));
    }
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    switch (i % 3) {
      case 0: EXPECT_TRUE(spool_message_at(perch, "a", bodies[i])); break;
      case 1: EXPECT_TRUE(spool_message_deferred_at(perch, "a", bodies[i])); break;
      case 2: write_to_inbox_at(perch, "a", bodies[i]); break;
    }
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // the consumers meet at the queue's end
  }
  // However slow the machine, a hang is a stretch in which nobody hands out
  // anything new: a part shown again and again is none.
  EXPECT_TRUE(eventually_while_progressing([&] { return taken >= kMessages; },
                                           [&] { return taken + parts_seen.load(); }, kHang))
      << taken << " taken";
  // Every consumer ends before the count: each hook's last reply and the
  // listener's last line are in the tally, so a message handed out twice
  // shows however late the second one came.
  stop = true;
  for (auto& t : hooks) t.join();
  reader.join();
  poll.signal(SIGTERM);
  EXPECT_EQ(poll.wait(), 0) << poll.err();
  tally.printed(poll.read_rest());
  // A large message counts once all its parts came, each once.
  for (const auto& [token, seen] : parts) {
    const std::string count = seen.begin()->first.substr(seen.begin()->first.find(" of ") + 4);
    std::string joined;
    for (std::size_t k = 1; k <= std::stoul(count); ++k) {
      const std::string part = std::to_string(k) + " of " + count;
      EXPECT_EQ(seen.contains(part) ? seen.at(part) : 0, 1) << token << " part " << part;
      if (part_bodies[token].contains(part)) joined += part_bodies[token][part];
    }
    tally.body(joined);
  }

  EXPECT_GE(hook_runs, 4);
  EXPECT_EQ(tally.expect_all(bodies), 0) << "messages handed out more than once";
  EXPECT_EQ(taken, kMessages);
  EXPECT_EQ(pending_count_at(perch), 0) << "a message handed out stays queued";
  EXPECT_TRUE(take_inbox_at(perch).files.empty()) << "a file handed out stays in the inbox";
}

}  // namespace
}  // namespace tamsel::test
