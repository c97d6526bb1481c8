/*
 * Records the first SIGINT, SIGTERM or SIGHUP in a flag that loops read through stop_requested(),
 * instead of letting the signal end the process. sleep_unless_stopped blocks those signals with
 * StopSignalHold and lets them in only inside its ppoll, so one that arrives between the flag
 * check and the wait still ends the wait.
 */
#include "platform/stop_signal.hpp"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <limits>

#include "platform/tied_child.hpp"

namespace tamsel::platform {
namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void raise_stop_flag(int signal) {
  // Later signals leave the first one recorded, so stop_signal() names the one that came first.
  if (g_stop == 0) g_stop = signal;
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = raise_stop_flag;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() { return g_stop != 0; }

int stop_signal() { return g_stop; }

bool sleep_unless_stopped(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const StopSignalHold hold;
  const Clock::time_point until = Clock::now() + duration;
  while (!stop_requested()) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than returning true before the duration has
    // passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    hold.wait(nullptr, 0,
              static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
  }
  return false;
}

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "another signal";
  }
}

}  // namespace tamsel::platform
