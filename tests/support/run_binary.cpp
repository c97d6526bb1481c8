#include "support/run_binary.hpp"

#include <stdexcept>

#include "common/perch/spawn.hpp"

namespace tamsel::test {

std::filesystem::path tamsel_binary() { return TAMSEL_BIN; }

std::vector<std::string> full_disk_command(const std::string& program,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> words{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                 program};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

RunResult run_tamsel(const std::vector<std::string>& args, const RunOptions& options) {
  ChildOptions child;
  child.cwd = options.cwd;
  if (!options.input.empty()) child.input = options.input;
  child.timeout = options.timeout;
  std::string program = tamsel_binary().string();
  std::vector<std::string> words = args;
  if (options.full_disk) {
    words = full_disk_command(program, args);
    program = words.front();
    words.erase(words.begin());
  }
  auto run = run_program(program, words, child);
  if (!run) throw std::runtime_error(run.error().message);
  return RunResult{.exit_code = run->exit_code,
                   .out = std::move(run->out),
                   .err = std::move(run->err),
                   .timed_out = run->timed_out};
}

}  // namespace tamsel::test
