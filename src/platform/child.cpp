#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/tied_child.hpp"

extern char** environ;

namespace tamsel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE on this thread while the child's standard input is written;
// a write to a pipe the child has closed then fails with EPIPE instead of
// ending us, and the signal it raised is taken away before the mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// A deadline that never comes: the child may take as long as it runs.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Milliseconds left for poll(): -1 without a deadline, 0 once it has passed.
int poll_wait(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

bool passed(Clock::time_point deadline) {
  return deadline != kNoDeadline && Clock::now() >= deadline;
}

// Whether the child has ended, without reaping it: while it stays unreaped,
// its pid and process group id cannot pass to another process. A child
// whose end someone else has taken (ECHILD) is no longer waited for.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

// Appends what one read gives; false once the pipe is done with, at its
// end or on a failed read, whose errno goes to `error` unless one is there.
bool drain_once(Fd& fd, std::string& into, int& error) {
  char buf[65536];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0 && error == 0) error = errno;
  fd.reset();
  return false;
}

// What a pipe holds now, read without waiting for more: a bounded number of
// reads, since whatever the child passed the pipe to may still be writing.
void take_what_is_there(Fd& fd, std::string& into, int& error) {
  for (int reads = 0; fd && reads < 64; ++reads) {
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || !drain_once(fd, into, error)) return;
  }
}

// The spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// Fills the file actions and attributes; 0 or the error number.
int prepare(SpawnSetup& s, const ChildLaunch& launch, int in_fd, int out_fd, int err_fd) {
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return rc;
  s.actions_ready = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return rc;
  s.attr_ready = true;
  int rc = in_fd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, in_fd, 0)
                      : posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1))) return rc;
  rc = err_fd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2)
                   : posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc) return rc;
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3))) return rc;
  if (launch.cwd && (rc = posix_spawn_file_actions_addchdir_np(&s.actions, launch.cwd->c_str()))) {
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none))) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all))) return rc;
  return posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Whoever started us may have left SIGCHLD ignored (or SA_NOCLDWAIT set), and
// the kernel then reaps our children itself, taking their exit statuses with
// them: every failed child would seem to have succeeded. Children of ours are
// always waited for, so the default disposition is the right one.
void keep_exit_statuses() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
  if (!ignored && !(current.sa_flags & SA_NOCLDWAIT)) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

std::unexpected<ChildFailure> failure(ChildStage stage, int error) {
  return std::unexpected(ChildFailure{stage, error});
}

}  // namespace

std::vector<char*> exec_vector(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

namespace {

// The exit code of a wait status: the exit status, or 128 + the signal that
// ended the process; -1 for a status that is neither.
int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::expected<ChildExit, ChildFailure> run_child(const ChildLaunch& launch) {
  auto path = find_program(launch.program);
  if (!path) return failure(ChildStage::start, ENOENT);
  if (launch.cwd) {
    struct stat st;
    if (::stat(launch.cwd->c_str(), &st) != 0) return failure(ChildStage::cwd, errno);
    if (!S_ISDIR(st.st_mode)) return failure(ChildStage::cwd, ENOTDIR);
  }

  keep_exit_statuses();
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w)) return failure(ChildStage::stdout_pipe, errno);
  if (launch.capture_stderr && !make_pipe(err_r, err_w)) {
    return failure(ChildStage::stderr_pipe, errno);
  }
  if (launch.input && !make_pipe(in_r, in_w)) return failure(ChildStage::stdin_pipe, errno);

  std::vector<std::string> argv_words{launch.program};
  argv_words.insert(argv_words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = exec_vector(argv_words);
  std::vector<char*> envp;
  if (launch.environment) envp = exec_vector(*launch.environment);

  pid_t pid = -1;
  if (launch.end_with_us) {
    auto tied = start_tied_child({.path = path->c_str(),
                                  .argv = argv.data(),
                                  .envp = launch.environment ? envp.data() : environ,
                                  .in_fd = in_r.get(),
                                  .out_fd = out_w.get(),
                                  .err_fd = err_w.get(),
                                  .cwd = launch.cwd ? launch.cwd->c_str() : nullptr});
    if (!tied) return failure(ChildStage::start, tied.error());
    pid = *tied;
  } else {
    SpawnSetup setup;
    if (int rc = prepare(setup, launch, in_r.get(), out_w.get(), err_w.get())) {
      return failure(ChildStage::setup, rc);
    }
    int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(),
                         launch.environment ? envp.data() : environ);
    if (rc != 0) return failure(ChildStage::start, rc);
  }
  // Our copies of the child's ends go at once, so that end of output arrives
  // when the child and whatever it passed them to are done.
  out_w.reset();
  err_w.reset();
  in_r.reset();

  Clock::time_point deadline = kNoDeadline;
  if (launch.timeout) {
    const auto now = Clock::now();
    // A time-out too long to add counts as none.
    if (*launch.timeout < std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) {
      deadline = now + *launch.timeout;
    }
  }
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A tied child hears of our stop: the stop signals are held back except
  // while waiting, so none slips in between a look at the flag and a wait.
  std::optional<StopSignalHold> hold;
  std::optional<TiedStop> stop;
  if (launch.end_with_us) {
    hold.emplace();
    stop.emplace(pid);
  }
  auto wait_for = [&](pollfd* fds, int n, int ms) {
    if (hold) return hold->wait(fds, static_cast<unsigned long>(n), stop->step(ms));
    return ::poll(fds, static_cast<nfds_t>(n), ms);
  };
  ChildExit result;
  std::optional<SigpipeBlock> sigpipe;
  std::string_view pending;
  if (launch.input) {
    pending = *launch.input;
    if (pending.empty()) {
      in_w.reset();
    } else {
      ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
      sigpipe.emplace();
    }
  }
  bool exited = false;
  // Whether the child has ended by now, looked at without waiting.
  auto ended_now = [&] {
    if (!exit_fd) return has_exited(pid);
    pollfd pfd{exit_fd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  };

  // Output is read until every holder of the pipes has closed them; input is
  // written until it is all taken, the child closes its end, or the child ends.
  while (out_r || err_r || (in_w && !exited)) {
    // A child killed after our stop is done with; whatever it passed its
    // pipes to outside its process group is not waited for.
    if (stop && stop->killed() && exited) break;
    if (passed(deadline)) {
      // We may only now have been given the processor back: a child that
      // has ended by then, with its pipes done, did not outlast its time.
      // What they hold is taken without waiting; a pipe still open (kept by
      // whatever the child passed it to) is a time-out as before.
      if (exited || (exited = ended_now())) {
        take_what_is_there(out_r, result.out, result.wait_error);
        take_what_is_there(err_r, result.err, result.wait_error);
      }
      result.timed_out = !exited || out_r || err_r;
      break;
    }
    pollfd fds[4];
    int n = 0;
    if (in_w) fds[n++] = {in_w.get(), POLLOUT, 0};
    if (out_r) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[n++] = {err_r.get(), POLLIN, 0};
    if (exit_fd && !exited) fds[n++] = {exit_fd.get(), POLLIN, 0};
    int wait_ms = poll_wait(deadline);
    // Without a pidfd, the child's end is looked for in short steps while only
    // its input is left to write.
    if (!exit_fd && in_w && !out_r && !err_r && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    if (wait_for(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      result.wait_error = errno;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_w.get()) {
        ssize_t w = ::write(fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          result.input_error = errno;
          in_w.reset();
        } else if (pending.empty()) {
          in_w.reset();
        }
      } else if (fd == out_r.get()) {
        drain_once(out_r, result.out, result.wait_error);
      } else if (fd == err_r.get()) {
        drain_once(err_r, result.err, result.wait_error);
      } else if (fd == exit_fd.get()) {
        exited = true;
      }
    }
    if (!exit_fd && !exited) exited = has_exited(pid);
  }
  if (in_w && !pending.empty() && result.input_error == 0) result.input_error = EPIPE;
  out_r.reset();
  err_r.reset();
  in_w.reset();

  // The pipes are closed; now the child's own end, within what is left.
  while (!result.timed_out && !exited) {
    if (passed(deadline)) {
      exited = ended_now();
      result.timed_out = !exited;
      break;
    }
    // waitpid below waits as long as it takes; a tied child's end is waited
    // for here, where our stop still reaches it.
    if (deadline == kNoDeadline && !hold) break;
    if (exit_fd) {
      pollfd pfd{exit_fd.get(), POLLIN, 0};
      if (wait_for(&pfd, 1, poll_wait(deadline)) > 0) exited = true;
    } else {
      if (stop) (void)stop->step(-1);
      exited = has_exited(pid);
      if (!exited) ::usleep(5000);
    }
  }
  if (result.timed_out) {
    // The child leads its own process group unless it has left it; either
    // way it is unreaped, so neither id can have passed to another process.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A status that cannot be read is no success.
  result.exit_code = waited == pid ? exit_code_of_wait_status(status) : -1;
  if (waited != pid && result.wait_error == 0) result.wait_error = errno;
  return result;
}

}  // namespace tamsel::platform
