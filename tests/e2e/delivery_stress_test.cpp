// Several `send` processes at once while the receiver stops and starts again
// and again: every message arrives exactly once, over TCP or from the spool.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/listener.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "support/background.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
    for (const std::string& text : drain_non_deferred_at(perch).value_or(std::vector<std::string>{})) {
      record(split_reply_to(text).body);
    }
  };

  // The receiver: listens for a while, is stopped (its release hands what is
  // queued to the spool), stays away for a moment, starts again.
  std::atomic<bool> sending{true};
  int restarts = 0;
  std::thread receiver([&] {
    while (sending) {
      {
        auto listener = Listener::bind("bob", 20ms);
        ASSERT_TRUE(listener) << listener.error().message;
        const auto until = Clock::now() + 150ms;
        while (Clock::now() < until) {
          drain_spool();
          if (auto payload = listener->blocking_until(until)) record(parse_payload(*payload).body);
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
  constexpr int kMessagesEach = 12;
  std::map<std::string, int> arrived;
  // Listening (and catching SIGTERM) once its registration is in place.
  auto listening = [](Background& poll) {
    return eventually(
        [&] {
          return lookup_agent_pid("bob", tamselery_dir()) == static_cast<std::uint32_t>(poll.pid());
        },
        30s);
  };
  // Reads event lines until the stream pauses for `quiet`, or `limit` passed.
  auto take_lines = [&](Background& poll, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds limit = 1500ms) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto line = poll.read_line(quiet);
      if (!line) break;
      const auto open = line->find('>');
      const auto close = line->rfind("</EVENT>");
      ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << *line;
      ++arrived[line->substr(open + 1, close - open - 1)];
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
                                 << lookup_agent_pid("bob", tamselery_dir()).value_or(0)
                                 << " poll pid " << poll.pid();
    take_lines(poll, quiet);
    poll.signal(SIGTERM);
    take_lines(poll, 2s, 10s);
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

}  // namespace
}  // namespace tamsel::test
