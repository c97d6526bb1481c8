#pragma once
// A tamsel process that runs beside the test, in a session of its own: a
// listener, say. Its standard output is read line by line as it comes, its
// standard error collected, and it can be signalled and waited for. The
// destructor kills what still runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::test {

class Background {
 public:
  // Starts `tamsel <args...>` with the test's current environment plus
  // `extra_env` ("NAME=value"), in `cwd` when given.
  explicit Background(const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {},
                      const std::optional<std::filesystem::path>& cwd = std::nullopt);
  // Another program than tamsel, started the same way.
  struct Program {
    std::filesystem::path path;
  };
  Background(const Program& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env = {},
             const std::optional<std::filesystem::path>& cwd = std::nullopt);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }

  // The next whole line of standard output without its line end, or nothing
  // when none comes within `timeout` (or the output has ended).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything the process writes to standard output until it ends, after
  // the lines already read.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void signal(int sig);

  // The exit status (128 + signal), or nothing when it runs past `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Standard error so far (complete once wait() has returned).
  std::string err();

 private:
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env,
             const std::optional<std::filesystem::path>& cwd);
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drain_err();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> status_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes. The
// default bounds are generous: they end a wait that has gone wrong, and a loaded
// machine must never reach them.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` every few milliseconds until it holds; gives up only when
// `progress` (a count that grows while the work goes on) has not grown for
// `stall`, so that a slow machine, however slow, never reaches the bound
// while the work moves.
bool eventually_while_progressing(const std::function<bool()>& condition,
                                  const std::function<long long()>& progress,
                                  std::chrono::milliseconds stall);

}  // namespace tamsel::test
