#include "platform/tied_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/stop_signal.hpp"

namespace tamsel::platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void fail_child(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// `fd` as the child's descriptor `target`; /dev/null when it is -1.
void put_stream(int report, int fd, int target, int null_flags) {
  if (fd < 0) {
    fd = ::open("/dev/null", null_flags);
    if (fd < 0) fail_child(report, errno);
  }
  if (fd == target) {
    if (::fcntl(fd, F_SETFD, 0) != 0) fail_child(report, errno);
    return;
  }
  if (::dup2(fd, target) < 0) fail_child(report, errno);
}

[[noreturn]] void exec_child(const TiedStart& start, pid_t parent, int report) {
  if (::prctl(PR_SET_PDEATHSIG, start.death_signal) != 0) fail_child(report, errno);
  // The parent may have ended before the request was made: then nobody
  // would ever send the signal.
  if (::getppid() != parent) ::_exit(127);
  ::setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  put_stream(report, start.in_fd, 0, O_RDONLY);
  put_stream(report, start.out_fd, 1, O_WRONLY);
  put_stream(report, start.err_fd, 2, O_WRONLY);
  // Everything else goes at the exec; the report pipe stays until then.
  ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  if (start.cwd != nullptr && ::chdir(start.cwd) != 0) fail_child(report, errno);
  ::execve(start.path, start.argv, start.envp);
  fail_child(report, errno);
}

}  // namespace

std::expected<pid_t, int> start_tied_child(const TiedStart& start) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(start, parent, report[1]);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return pid;  // closed by the exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

StopSignalHold::StopSignalHold() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &old_);
}

StopSignalHold::~StopSignalHold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int StopSignalHold::wait(pollfd* fds, unsigned long count, int timeout_ms) const {
  sigset_t during;
  pthread_sigmask(SIG_SETMASK, nullptr, &during);
  for (int sig : kStopSignals) {
    if (sigismember(&old_, sig) != 1) sigdelset(&during, sig);
  }
  struct timespec limit {};
  if (timeout_ms >= 0) {
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1'000'000L;
  }
  return ::ppoll(fds, static_cast<nfds_t>(count), timeout_ms >= 0 ? &limit : nullptr, &during);
}

void TiedStop::send(int signal) const {
  // The child leads its own process group; unreaped, neither id can have
  // passed to another process.
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
}

int TiedStop::step(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  if (killed_) return timeout_ms;
  if (!kill_at_) {
    if (!stop_requested()) return timeout_ms;
    send(SIGTERM);
    kill_at_ = Clock::now() + kTiedStopGrace;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at_ - Clock::now()).count();
  if (left <= 0) {
    send(SIGKILL);
    killed_ = true;
    return 0;  // the caller looks again at once
  }
  return timeout_ms >= 0 && timeout_ms < left ? timeout_ms : static_cast<int>(left);
}

}  // namespace tamsel::platform
