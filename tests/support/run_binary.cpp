#include "support/run_binary.hpp"

#include <stdexcept>

#include "common/perch/spawn.hpp"

namespace tamsel::test {

std::filesystem::path tamsel_binary() { return TAMSEL_BIN; }

RunResult run_tamsel(const std::vector<std::string>& args, const RunOptions& options) {
  ChildOptions child;
  child.cwd = options.cwd;
  if (!options.input.empty()) child.input = options.input;
  child.timeout = options.timeout;
  auto run = run_program(tamsel_binary().string(), args, child);
  if (!run) throw std::runtime_error(run.error().message);
  return RunResult{.exit_code = run->exit_code,
                   .out = std::move(run->out),
                   .err = std::move(run->err),
                   .timed_out = run->timed_out};
}

}  // namespace tamsel::test
