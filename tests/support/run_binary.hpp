#pragma once
// Runs the built tamsel binary as a child process for end-to-end tests.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::test {

struct RunResult {
  int exit_code = -1;  // 128 + signal when the child died of a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::string input;                          // written to the child's stdin
  std::optional<std::filesystem::path> cwd;   // working folder of the child
  std::chrono::milliseconds timeout{20000};   // the child is killed after it
  bool full_disk = false;                     // no file may grow, as on a full disk
  // Under run_tamsel_injected: only the calls that name one of these paths
  // are made to fail (all of their kind when empty).
  std::vector<std::filesystem::path> touching;
};

// The words that run `program args...` as on a full disk: no file of the
// child may grow by a byte (writes fail with EFBIG), pipes and sockets work.
std::vector<std::string> full_disk_command(const std::string& program,
                                           const std::vector<std::string>& args);

// The path of the tamsel binary under test.
std::filesystem::path tamsel_binary();

// Runs `tamsel <args...>` with the test's current environment.
RunResult run_tamsel(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `tamsel <args...>` under strace, its children followed, and gives
// the calls it made of those named in `calls` ("openat,fsync"), one line a
// call as strace writes them, with the process id first; nothing when
// strace is not installed.
std::optional<std::vector<std::string>> traced_calls(const std::vector<std::string>& args,
                                                     const std::string& calls,
                                                     const RunOptions& options = {});

// The same with what the run gave (its exit code and output) beside the
// calls.
struct TracedRun {
  RunResult result;
  std::vector<std::string> calls;
};
std::optional<TracedRun> traced_run(const std::vector<std::string>& args, const std::string& calls,
                                    const RunOptions& options = {});

// Runs `tamsel <args...>` under strace with one call of one kind made to
// fail or to end the process, as strace's inject option reads it:
// "rename:signal=KILL:when=2" kills the process as it makes its second
// rename, "openat:error=EACCES:when=5" fails its fifth openat. Nothing when
// strace is not installed.
std::optional<RunResult> run_tamsel_injected(const std::vector<std::string>& args,
                                             const std::string& inject,
                                             const RunOptions& options = {});

}  // namespace tamsel::test
