#pragma once
// What the whole-process benchmarks share: a scratch home for the run, the
// tamsel binary to time (TAMSEL_BIN, else the one built beside the bench),
// children started with pipes on their standard streams, and what /proc
// tells about a running child.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

inline std::string tamsel_binary() {
  const char* given = std::getenv("TAMSEL_BIN");
  if (given && *given) return given;
  return (self_path().parent_path().parent_path() / "src" / "tamsel").string();
}

// A temporary folder that VMR_HOME and HOME point into until it goes.
struct ScratchHome {
  fs::path root;
  ScratchHome() {
    char pattern[] = "/tmp/tamsel-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VMR_HOME", (root / "vmr").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  ~ScratchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A started child with optional pipes on its standard input and output;
// standard error goes to /dev/null.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

inline Child start(const fs::path& program, std::vector<std::string> args, bool pipe_in,
                   bool pipe_out) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe_in && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_out) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  const int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  if (pipe_in) {
    ::close(in[0]);
    child.in = in[1];
  }
  if (pipe_out) {
    ::close(out[1]);
    child.out = out[0];
  }
  return child;
}

inline int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Reads up to and including the next line feed; what follows stays in
// `buffer` for the next call.
inline void read_line(int fd, std::string& buffer) {
  while (buffer.find('\n') == std::string::npos) {
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the child's output ended");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, buffer.find('\n') + 1);
}

// A number of /proc/<pid>/status ("VmRSS:" and "VmHWM:" in kB); -1 when absent.
inline long status_number(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The CPU time a process has had so far, in seconds (the scheduler's count,
// to the nanosecond).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanos = 0;
  in >> nanos;
  return nanos / 1e9;
}

}  // namespace bench
