#pragma once
// Running a child program and capturing what it writes.
//
// The child gets an argument vector (never a shell), its own session (so a
// time-out can end it and everything it started in one stroke, and it leaves
// our terminal's job), default signal dispositions, and no descriptor of ours
// but its three standard streams. Standard input is /dev/null unless the caller
// gives input. Standard output and standard error are read while standard
// input is written, all through one poll() loop, so no amount of data in either
// direction can deadlock.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::platform {

// What to start and what to hand it.
struct ChildLaunch {
  // A path, or a bare name that is looked up on our PATH.
  std::string program;
  // The words after argv[0] (which is `program` itself).
  std::vector<std::string> args;
  // "NAME=value" entries that make up the child's whole environment; nothing
  // means the child gets ours.
  std::optional<std::vector<std::string>> environment;
  // The child's working folder; nothing means ours.
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input, which is then closed; nothing means
  // standard input is /dev/null.
  std::optional<std::string> input;
  // When it passes, the child's process group is killed with SIGKILL and the
  // child reaped; nothing means the call waits as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // False sends the child's standard error to /dev/null.
  bool capture_stderr = true;
  // True: the child ends with us (platform/tied_child.hpp). It gets SIGTERM
  // from the kernel when the calling thread ends, which must therefore be
  // the main thread, and a stop signal that we catch while waiting for it
  // is passed on to its process group as SIGTERM; the wait then goes on
  // until it has ended, and kills the group with SIGKILL when that takes
  // longer than kTiedStopGrace (platform/tied_child.hpp).
  bool end_with_us = false;
};

struct ChildExit {
  // The exit status, or 128 + the signal number when a signal ended it; -1
  // when the status could not be read.
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  // 0 when all the input was written; else the errno of the write that
  // failed (EPIPE: the child closed its standard input, or ended, first).
  int input_error = 0;
  // 0 when the child's output was read to its end and its status taken;
  // else the errno of the first read, poll or wait that failed (ECHILD: its
  // status was taken by someone else), and what was read up to then.
  int wait_error = 0;
};

// Where starting a child failed, with the errno value.
enum class ChildStage { stdout_pipe, stderr_pipe, stdin_pipe, setup, cwd, start };

struct ChildFailure {
  ChildStage stage;
  int error;  // errno; ENOENT at `start` is a program that does not exist
};

// Runs the child to its end (or its time-out). Once the child has started,
// the result is always a ChildExit. Without a time-out, the call returns only
// when the child has ended and everything holding its output pipes has closed
// them. A SIGCHLD that whoever started us left ignored is set back to its
// default first, so that the kernel never reaps a child (and its status) for us.
std::expected<ChildExit, ChildFailure> run_child(const ChildLaunch& launch);

// Finds `program` the way a shell would: a name with a "/" is taken as it is,
// a bare name is looked up on our PATH (executable regular files only).
std::optional<std::string> find_program(const std::string& program);

// The argv or envp of an exec: pointers into `words`, ending in a null
// pointer. `words` must outlive it.
std::vector<char*> exec_vector(const std::vector<std::string>& words);

}  // namespace tamsel::platform
