#pragma once
// One hook command run the way Claude Code runs it: as the child of a
// process named `claude`, whose process id the test learns before the
// command starts, so that perch records can name it as their parent_pid.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace tamsel::test {

class ClaudeHost {
 public:
  // The stand-in lives in `dir` (created when missing).
  explicit ClaudeHost(const std::filesystem::path& dir);

  // Starts `tamsel <args...>` under a fresh stand-in, calls `prepare` with
  // the stand-in's process id, then lets the command read `input` and
  // collects what it printed. `extra_env` entries are "NAME=value"; `cwd`
  // is the folder the command runs in.
  RunResult run(const std::vector<std::string>& args, const std::string& input,
                const std::function<void(std::uint32_t claude_pid)>& prepare = {},
                const std::vector<std::string>& extra_env = {},
                const std::optional<std::filesystem::path>& cwd = std::nullopt);

 private:
  std::filesystem::path dir_;
  int runs_ = 0;
};

}  // namespace tamsel::test
