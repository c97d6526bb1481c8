#pragma once
// Running child programs: the captured run that long-lived loops use to start
// short-lived programs without handing them anything of their own, the
// detached start of a successor process, and the general runner behind git
// and `claude` (working folder, standard input, environment changes and a
// time-out).
//
// Every child gets an argument vector, never a shell line; words taken from
// data belong after "--" in that vector.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel {

// One environment variable: name and value.
using EnvPair = std::pair<std::string, std::string>;

struct CapturedOutput {
  // The exit status, or 128 + the signal number when a signal ended the child.
  std::int32_t exit_code = -1;
  std::string stdout;
  std::string stderr;
};

// Runs `program` (a path, or a name looked up on PATH) with `args`, standard
// input on /dev/null, both outputs captured in full, and waits for it without
// a time limit. The child holds no descriptor of ours but its two output
// pipes, and it ends with us (ChildOptions::end_with_us): call it from the
// main thread. An empty `env` lets the child inherit our environment; otherwise the
// pairs, in order, are its whole environment. Failure is one fixed line:
// "CreatePipe (stdout) failed", "CreatePipe (stderr) failed",
// "UpdateProcThreadAttribute failed" or "CreateProcessW failed" (the program
// could not be started: missing, not executable, ...).
std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env);

// Starts `program` detached from us (its own session, standard streams on
// /dev/null, no descriptor of ours, never our zombie) and gives its process
// id. `env` replaces the child's environment when it holds any pair. Failure
// is a line to log.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env);

// The same start with one posix_spawn instead of a double fork: the child
// stays ours until we exit, for a short-lived caller such as a hook.
std::expected<std::uint32_t, std::string> spawn_for_exit_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env);

// How the general runner sets up one child.
struct ChildOptions {
  // The child's working folder; nothing means ours.
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input; nothing means /dev/null.
  std::optional<std::string> input;
  // Variables added to (or replacing in) our environment for the child.
  std::vector<EnvPair> set_env;
  // Variables of ours the child does not get. A name ending in "*" stands
  // for every variable that begins with the text before it.
  std::vector<std::string> unset_env;
  // When it passes, the child and everything in its process group are killed
  // and reaped; nothing means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // False sends the child's standard error to /dev/null.
  bool capture_stderr = true;
  // True: the child ends when we do, whatever ends us, and a stop signal we
  // catch while waiting for it is passed on to it; only for a caller on
  // its main thread (platform/tied_child.hpp).
  bool end_with_us = false;
};

struct ChildResult {
  // The exit status, or 128 + the signal number when a signal ended it
  // (137 after a time-out).
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  // 0 when all the input was written, else the errno of the failed write.
  int input_error = 0;
  // 0 when the child's output was read to its end and its exit status
  // taken, else the errno of the read, poll or wait that failed.
  int wait_error = 0;
};

struct SpawnError {
  enum class Kind {
    not_found,     // no such program (on PATH, or at the given path)
    bad_cwd,       // the working folder is missing or no folder
    cannot_start,  // anything else that kept the child from running
  };
  Kind kind;
  std::string message;  // "cannot start git: No such file or directory"
};

// Runs `program` with `args` to its end or its time-out. Once the child has
// started, the result is always a ChildResult.
std::expected<ChildResult, SpawnError> run_program(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ChildOptions& options = {});

// Our environment with `set` applied and `unset` removed (the rules of
// ChildOptions), as "NAME=value" entries.
std::vector<std::string> changed_environment(const std::vector<EnvPair>& set,
                                             const std::vector<std::string>& unset);

}  // namespace tamsel
