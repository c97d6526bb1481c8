/*
 * Runs a program as a child for tests and reads what it writes. start spawns it in a session of
 * its own with stdin on /dev/null and stdout and stderr on pipes; fill moves stdout into a buffer
 * that read_line and read_rest take from, and drain_err empties stderr without blocking into its
 * own buffer whenever the code waits. wait reaps the child and keeps its status, which signal and
 * the destructor check before touching the pid. eventually and eventually_while_progressing poll a
 * condition every 5 ms until a deadline.
 */
#include "support/background.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "support/run_binary.hpp"

extern char** environ;

namespace tamsel::test {

Background::Background(const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       const std::optional<std::filesystem::path>& cwd) {
  start(tamsel_binary().string(), args, extra_env, cwd);
}

Background::Background(const Program& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       const std::optional<std::filesystem::path>& cwd) {
  start(program.path.string(), args, extra_env, cwd);
}

void Background::start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       const std::optional<std::filesystem::path>& cwd) {
  int out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the child; only the dup2 copies on descriptors 1 and 2,
  // which lose the flag, survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) env_entries.emplace_back(*e);
  env_entries.insert(env_entries.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // In a session of its own, as every child the program starts, and so every
  // command a test runs, is. Where the kernel's scheduler groups processes
  // by session (autogroup, on in most kernels), a busy machine's processors
  // are shared out between sessions first: a listener left in the session
  // of the test, and of every test beside it under one runner, would get a
  // small part of one share, while each sender it waits for has a share of
  // its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Background::~Background() {
  // A set status_ means wait has already reaped the child, and its pid may by now belong to
  // another process, so it is neither killed nor waited for.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

bool Background::fill(std::chrono::steady_clock::time_point deadline) {
  drain_err();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd fd{out_, POLLIN, 0};
  // A deadline already past becomes a zero timeout, a single look at what is ready; false covers
  // timeout, poll error, end of stream and read error alike.
  if (::poll(&fd, 1, left.count() < 0 ? 0 : static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  out_buffer_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Background::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string Background::read_rest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the deadline passes or the stream ends, then hands over and empties the buffer, a
  // partial last line included.
  while (fill(deadline)) {
  }
  return std::exchange(out_buffer_, {});
}

void Background::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit gives its code and a death by signal gives 128 plus the signal, as a shell reports
      // it: SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // stderr is drained while waiting so a child that writes a lot there does not stall on a full
    // pipe while the test waits for it.
    drain_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  drain_err();
  return status_;
}

void Background::drain_err() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_, buffer, sizeof buffer)) > 0) err_buffer_.append(buffer, static_cast<std::size_t>(n));
}

std::string Background::err() {
  drain_err();
  return err_buffer_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool eventually_while_progressing(const std::function<bool()>& condition,
                                  const std::function<long long()>& progress,
                                  std::chrono::milliseconds stall) {
  long long seen = progress();
  auto deadline = std::chrono::steady_clock::now() + stall;
  while (!condition()) {
    // Any change in the progress value pushes the deadline out again, so the wait fails only after
    // stall with no change: with stall at 100 ms, a counter that moves every 50 ms keeps it
    // waiting until the condition holds.
    if (const long long now = progress(); now != seen) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + stall;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tamsel::test
