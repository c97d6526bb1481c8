#include "platform/stop_signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "support/forked.hpp"

namespace tamsel::platform {
namespace {

// The dispositions of the stop signals as they were, put back when the test
// ends, so that children forked by later tests of this process do not inherit
// the handler.
class KeptDispositions {
 public:
  KeptDispositions() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], nullptr, &kept_[i]);
  }
  ~KeptDispositions() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &kept_[i], nullptr);
  }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGPIPE};
  std::array<struct sigaction, 3> kept_{};
};

TEST(StopSignal, RaisesTheFlagAndCutsAWaitShort) {
  KeptDispositions kept;
  catch_stop_signals();
  EXPECT_FALSE(stop_requested());
  pid_t self = ::getpid();
  std::thread later([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(self, SIGTERM);
  });
  // A long wait on nothing returns early when the signal lands on this thread
  // or on the other; either way the flag is up afterwards.
  while (!stop_requested()) ::poll(nullptr, 0, 100);
  later.join();
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(stop_signal(), SIGTERM);
  EXPECT_STREQ(stop_signal_name(stop_signal()), "SIGTERM");
  EXPECT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(stop_signal(), SIGTERM) << "the first signal is the one remembered";
  EXPECT_EQ(::raise(SIGPIPE), 0);  // ignored: the process goes on
}

// A sleep ends at its time, or at once when a stop comes, whether it came
// before the sleep began or while it lasts. In a child, whose flag stays up.
TEST(StopSignal, ASleepEndsEarlyOnlyForAStop) {
  EXPECT_TRUE(test::run_in_children(1, [](int) {
    catch_stop_signals();
    if (!sleep_unless_stopped(std::chrono::milliseconds(20))) return false;
    const pthread_t sleeper = ::pthread_self();
    std::thread later([sleeper] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(sleeper, SIGTERM);
    });
    const bool slept = sleep_unless_stopped(std::chrono::hours(1));
    later.join();
    return !slept && stop_requested() && !sleep_unless_stopped(std::chrono::hours(1));
  }));
}

}  // namespace
}  // namespace tamsel::platform
