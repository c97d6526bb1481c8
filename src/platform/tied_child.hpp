#pragma once
// Children that end with the process that runs them. The kernel's
// parent-death signal reaches such a child however we end, a SIGKILL
// included; a stop signal that we catch while we wait for it is passed on
// to its process group, and killed there when it has not ended soon after.
// posix_spawn cannot ask for a parent-death signal,
// so these children are started with fork and exec.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>

namespace tamsel::platform {

// What start_tied_child hands the child: its program, argument vector and
// environment (each ending in a null pointer), its standard streams (-1:
// /dev/null), its working folder (null: ours) and the signal it gets when
// we end.
struct TiedStart {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  const char* cwd = nullptr;
  int death_signal = SIGTERM;
};

// Starts the child in its own session, with default signal dispositions,
// an empty signal mask and no descriptor of ours but the three it is
// given. The kernel sends it `death_signal` when the thread that started it
// ends, so the caller must be a thread that lives as long as the process
// (its main thread). A child whose parent is already gone by the time it
// has asked for the signal ends at once. Gives the child's pid once it has
// exec'd, or the errno of the step that failed (the exec's own when the
// program cannot be run); a failed child is reaped.
std::expected<pid_t, int> start_tied_child(const TiedStart& start);

// While it lives, SIGINT, SIGTERM and SIGHUP are held back on this thread
// except inside `wait`, so that one arriving at any moment is seen at the
// next look at stop_requested() rather than lost before a wait begins.
// Signals the thread already held back stay held back.
class StopSignalHold {
 public:
  StopSignalHold();
  ~StopSignalHold();
  StopSignalHold(const StopSignalHold&) = delete;
  StopSignalHold& operator=(const StopSignalHold&) = delete;

  // poll() of `fds` for at most `timeout_ms` (-1: no limit), during which
  // the held-back stop signals may arrive (and end it with EINTR).
  int wait(pollfd* fds, unsigned long count, int timeout_ms) const;

 private:
  sigset_t old_;
};

// How long a tied child has to end after a stop was passed on to it: then
// its process group is killed.
inline constexpr std::chrono::milliseconds kTiedStopGrace{3000};

// The stop of one tied child, which leads its own process group. Once a
// stop has been requested, SIGTERM goes to the child and its group; when
// kTiedStopGrace has passed after that, SIGKILL, so that a child that
// ignores the stop (a hung program) cannot keep us from ending.
class TiedStop {
 public:
  explicit TiedStop(pid_t pid) : pid_(pid) {}

  // Passes a requested stop on, or kills once the grace is over; gives the
  // poll time-out (ms, -1: no limit) to wait with instead of `timeout_ms`:
  // one that ends no later than the grace does, and 0 right after the kill.
  // Call it before every wait.
  int step(int timeout_ms);
  // SIGKILL has been sent.
  bool killed() const { return killed_; }

 private:
  void send(int signal) const;

  pid_t pid_;
  std::optional<std::chrono::steady_clock::time_point> kill_at_;
  bool killed_ = false;
};

}  // namespace tamsel::platform
