/*
 * Runs the tamsel binary, whose path TAMSEL_BIN fixes at build time, through run_program:
 * directly, under a shell that forbids file growth, or under strace to trace calls or inject
 * faults. Each path builds a ChildOptions from the RunOptions and passes run_program's result
 * through result_of.
 */
#include "support/run_binary.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "common/perch/spawn.hpp"

namespace tamsel::test {

std::filesystem::path tamsel_binary() { return TAMSEL_BIN; }

namespace {

RunResult result_of(std::expected<ChildResult, SpawnError>&& run) {
  // A child that could not be started throws; a child that ran and failed comes back as a
  // RunResult with its exit code.
  if (!run) throw std::runtime_error(run.error().message);
  return RunResult{.exit_code = run->exit_code,
                   .out = std::move(run->out),
                   .err = std::move(run->err),
                   .timed_out = run->timed_out};
}

constexpr const char* kStrace = "/usr/bin/strace";

ChildOptions traced_child(const RunOptions& options) {
  ChildOptions child;
  child.cwd = options.cwd;
  if (!options.input.empty()) child.input = options.input;
  child.timeout = options.timeout;
  child.set_env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak checker cannot run under ptrace
  return child;
}

}  // namespace

std::vector<std::string> full_disk_command(const std::string& program,
                                           const std::vector<std::string>& args) {
  // The shell ignores SIGXFSZ so that an oversized write fails with EFBIG instead of killing the
  // child, and sets the file size limit to zero. It then execs with $0 as the program and $@ as
  // its arguments, so each word passes through unsplit.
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
    // The first word, /bin/sh, becomes the program and the rest its arguments.
    words = full_disk_command(program, args);
    program = words.front();
    words.erase(words.begin());
  }
  auto run = run_program(program, words, child);
  return result_of(std::move(run));
}

std::optional<RunResult> run_tamsel_injected(const std::vector<std::string>& args,
                                             const std::string& inject, const RunOptions& options) {
  if (::access(kStrace, X_OK) != 0) return std::nullopt;
  // The call names before the first colon, so "rename:signal=KILL:when=2" traces only rename;
  // strace injects only into calls it traces.
  const std::string calls = inject.substr(0, inject.find(':'));
  std::vector<std::string> words{"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls};
  for (const std::filesystem::path& path : options.touching) {
    // -P narrows the traced calls, and so the injected ones, to those naming this path.
    words.insert(words.end(), {"-P", path.string()});
  }
  words.insert(words.end(), {"-e", "inject=" + inject, tamsel_binary().string()});
  words.insert(words.end(), args.begin(), args.end());
  auto run = run_program(kStrace, words, traced_child(options));
  return result_of(std::move(run));
}

std::optional<std::vector<std::string>> traced_calls(const std::vector<std::string>& args,
                                                     const std::string& calls,
                                                     const RunOptions& options) {
  auto traced = traced_run(args, calls, options);
  if (!traced) return std::nullopt;
  return std::move(traced->calls);
}

std::optional<TracedRun> traced_run(const std::vector<std::string>& args, const std::string& calls,
                                    const RunOptions& options) {
  if (::access(kStrace, X_OK) != 0) return std::nullopt;
  // mkstemp creates a name no other run holds; the file is closed at once, strace writes to it by
  // path, and it is read back after the run.
  char pattern[] = "/tmp/tamsel-trace-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("cannot make a trace file");
  ::close(fd);
  std::vector<std::string> words{
      "-f", "-qq", "-e", "trace=" + calls, "-o", pattern, tamsel_binary().string()};
  words.insert(words.end(), args.begin(), args.end());
  TracedRun traced{result_of(run_program(kStrace, words, traced_child(options))), {}};
  std::ifstream in(pattern);
  for (std::string line; std::getline(in, line);) traced.calls.push_back(line);
  ::unlink(pattern);
  return traced;
}

}  // namespace tamsel::test
