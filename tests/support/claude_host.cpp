/*
 * Runs one tamsel command as the child of a program linked in as `claude` in the host folder. Each
 * run writes its input to a numbered file and starts the linked program with a numbered go file,
 * the input file, the tamsel binary and the args. It reads the program's first output line as a
 * process id and hands that to `prepare`. Only then does it create the go file and collect output,
 * exit status and standard error.
 */
#include "support/claude_host.hpp"

#include <fstream>
#include <stdexcept>

#include "support/background.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

ClaudeHost::ClaudeHost(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  std::error_code ec;
  // The error code is ignored, so a second ClaudeHost over the same folder keeps the existing link
  // instead of throwing.
  fs::create_symlink(fs::path(TAMSEL_FIXTURES) / "claude-hook-host", dir_ / "claude", ec);
}

RunResult ClaudeHost::run(const std::vector<std::string>& args, const std::string& input,
                          const std::function<void(std::uint32_t)>& prepare,
                          const std::vector<std::string>& extra_env,
                          const std::optional<fs::path>& cwd) {
  // The first run uses go-1 and input-1, and later runs count up, so files left by earlier runs in
  // the folder are never reused.
  const int n = ++runs_;
  const fs::path go = dir_ / ("go-" + std::to_string(n));
  const fs::path in = dir_ / ("input-" + std::to_string(n));
  std::ofstream(in, std::ios::binary) << input;
  std::vector<std::string> words{go.string(), in.string(), tamsel_binary().string()};
  words.insert(words.end(), args.begin(), args.end());
  Background host(Background::Program{dir_ / "claude"}, words, extra_env, cwd);
  auto pid_line = host.read_line();
  if (!pid_line) throw std::runtime_error("the claude stand-in did not start");
  // std::stoul throws when the line does not begin with a number.
  if (prepare) prepare(static_cast<std::uint32_t>(std::stoul(*pid_line)));
  // The go file appears only after `prepare` has returned.
  std::ofstream(go) << "";
  RunResult result;
  // Output is read to its end before the wait; a run that hangs gives exit_code -1 and timed_out
  // true.
  result.out = host.read_rest(std::chrono::seconds(20));
  auto status = host.wait(std::chrono::seconds(20));
  result.exit_code = status.value_or(-1);
  result.timed_out = !status;
  result.err = host.err();
  return result;
}

}  // namespace tamsel::test
