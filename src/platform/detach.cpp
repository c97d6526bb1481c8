#include "platform/detach.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fd.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tamsel::platform {

namespace {

// An exec lets go of the parent (it closes the report pipe) a moment before
// the kernel has laid out the new program's words: until then the process's
// command line reads empty, and a look at it would take the new process for
// none of ours. So a start returns once the words show, the process has
// ended, or a bound for a hang has passed.
std::uint32_t once_its_words_show(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto words = read_command_line(pid);
    if (!words || !words->empty() || !is_process_alive(pid)) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return pid;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// What the two forked processes report through the close-on-exec pipe: the
// new process's id, or the errno of a fork or exec that failed.
struct Report {
  char kind;  // 'P' pid, 'F' fork failed, 'X' exec failed
  std::int32_t value;
};

void report(int fd, char kind, std::int32_t value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Runs in the second child, between fork and exec: only calls that are safe
// after fork in a process that may have threads.
[[noreturn]] void become_program(const char* path, char* const* argv, char* const* envp,
                                 int null_fd, int report_fd) {
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  // When one of our own standard streams was closed, /dev/null was opened on
  // its number and dup2 onto itself kept its close-on-exec flag: clear it, or
  // the program would start with that stream closed.
  for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0);
  // Everything above the standard streams closes at exec, the report pipe
  // included, which tells the parent that the exec went through.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  report(report_fd, 'X', errno);
  ::_exit(127);
}

// The words of an exec, with the pointer lists that point into them; made
// in place and never moved, so the pointers stay good.
struct ExecLine {
  ExecLine(const std::string& program, const std::vector<std::string>& args,
           const std::optional<std::vector<std::string>>& environment)
      : words(with_program(program, args)),
        env(environment.value_or(std::vector<std::string>{})),
        argv(exec_vector(words)),
        envp(exec_vector(env)),
        own_env(environment.has_value()) {}
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  char* const* environment() const { return own_env ? envp.data() : environ; }

  static std::vector<std::string> with_program(const std::string& program,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::vector<std::string> words;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool own_env;
};

}  // namespace

std::expected<std::uint32_t, ChildFailure> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment) {
  auto path = find_program(program);
  if (!path) return std::unexpected(ChildFailure{ChildStage::start, ENOENT});
  const ExecLine line(program, args, environment);

  Fd report_r, report_w;
  if (!make_pipe(report_r, report_w)) {
    return std::unexpected(ChildFailure{ChildStage::setup, errno});
  }
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(ChildFailure{ChildStage::setup, errno});

  pid_t first = ::fork();
  if (first < 0) return std::unexpected(ChildFailure{ChildStage::start, errno});
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) {
      report(report_w.get(), 'F', errno);
      ::_exit(1);
    }
    if (second > 0) {
      report(report_w.get(), 'P', second);
      ::_exit(0);
    }
    become_program(path->c_str(), line.argv.data(), line.environment(), null_fd.get(),
                   report_w.get());
  }
  report_w.reset();
  null_fd.reset();

  // The pipe ends when the first child has exited and the second has exec'd
  // (or failed to).
  std::optional<std::int32_t> pid;
  std::optional<ChildFailure> failed;
  Report r;
  for (;;) {
    ssize_t n = ::read(report_r.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'P') pid = r.value;
    if (r.kind == 'F') failed = ChildFailure{ChildStage::start, r.value};
    if (r.kind == 'X') failed = ChildFailure{ChildStage::start, r.value};
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return std::unexpected(*failed);
  if (!pid) return std::unexpected(ChildFailure{ChildStage::start, ECHILD});
  return once_its_words_show(static_cast<std::uint32_t>(*pid));
}

std::expected<std::uint32_t, ChildFailure> spawn_in_own_session(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment) {
  auto path = find_program(program);
  if (!path) return std::unexpected(ChildFailure{ChildStage::start, ENOENT});
  const ExecLine line(program, args, environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    return std::unexpected(ChildFailure{ChildStage::setup, rc});
  }
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ChildFailure{ChildStage::setup, rc});
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr,
                                  POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  const ChildStage stage = rc == 0 ? ChildStage::start : ChildStage::setup;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, line.argv.data(),
                       line.environment());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(ChildFailure{stage, rc});
  return static_cast<std::uint32_t>(pid);
}

}  // namespace tamsel::platform
