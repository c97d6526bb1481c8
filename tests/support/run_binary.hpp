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
};

// The path of the tamsel binary under test.
std::filesystem::path tamsel_binary();

// Runs `tamsel <args...>` with the test's current environment.
RunResult run_tamsel(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace tamsel::test
