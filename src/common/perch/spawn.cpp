/*
 * Maps the spawn API onto the platform child launcher: each entry point fills a
 * platform::ChildLaunch or calls a platform spawn function, then turns the platform's failure
 * stage and errno into the text or SpawnError its caller expects. environment_block and
 * changed_environment build the child's environment in two ways: the first replaces ours outright
 * with the given pairs, the second starts from our own environ and edits it. Nothing here keeps
 * state between calls.
 */
#include "common/perch/spawn.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/child.hpp"
#include "platform/detach.hpp"

// The process's own environment as "NAME=value" entries, ending in a null pointer; only
// changed_environment walks it.
extern char** environ;

namespace tamsel {

namespace {

// Gives the fixed failure lines that spawn_capture_no_inherit promises. stdin_pipe and setup share
// one line, and cwd, start or any other stage reaches the line after the switch.
std::string capture_failure_text(platform::ChildStage stage) {
  switch (stage) {
    case platform::ChildStage::stdout_pipe:
      return "CreatePipe (stdout) failed";
    case platform::ChildStage::stderr_pipe:
      return "CreatePipe (stderr) failed";
    case platform::ChildStage::stdin_pipe:
    case platform::ChildStage::setup:
      return "UpdateProcThreadAttribute failed";
    case platform::ChildStage::cwd:
    case platform::ChildStage::start:
      break;
  }
  return "CreateProcessW failed";
}

// A rule ending in '*' matches any name starting with the text before it, so "LC_*" matches
// "LC_ALL" and a lone "*" matches every name. Any other rule must equal the name exactly.
bool unset_matches(std::string_view rule, std::string_view name) {
  if (!rule.empty() && rule.back() == '*') return name.starts_with(rule.substr(0, rule.size() - 1));
  return name == rule;
}

// The pairs as "NAME=value" entries; nothing for an empty list (inherit).
std::optional<std::vector<std::string>> environment_block(const std::vector<EnvPair>& env) {
  // The empty case gives nullopt so the child inherits our environment; a non-empty list becomes
  // the child's whole environment.
  if (env.empty()) return std::nullopt;
  std::vector<std::string> block;
  block.reserve(env.size());
  for (const auto& [name, value] : env) block.push_back(name + "=" + value);
  return block;
}

}  // namespace

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env) {
  platform::ChildLaunch launch;
  launch.program = program.string();
  launch.args = args;
  launch.environment = environment_block(env);
  launch.end_with_us = true;
  auto run = platform::run_child(launch);
  // Only a failure to start the child comes here. A child that ran and then failed still yields a
  // CapturedOutput carrying its exit code.
  if (!run) return std::unexpected(capture_failure_text(run.error().stage));
  return CapturedOutput{
      .exit_code = run->exit_code, .stdout = std::move(run->out), .stderr = std::move(run->err)};
}

namespace {

// Gives the started pid, or "cannot start <program>: <strerror text>" built from the errno the
// platform reported.
std::expected<std::uint32_t, std::string> started(
    const std::filesystem::path& program,
    const std::expected<std::uint32_t, platform::ChildFailure>& pid) {
  if (!pid) {
    return std::unexpected(
        fmt::format("cannot start {}: {}", program.string(), std::strerror(pid.error().error)));
  }
  return *pid;
}

}  // namespace

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env) {
  return started(program, platform::spawn_detached(program.string(), args, environment_block(env)));
}

std::expected<std::uint32_t, std::string> spawn_for_exit_no_inherit(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<EnvPair>& env) {
  return started(program,
                 platform::spawn_in_own_session(program.string(), args, environment_block(env)));
}

std::vector<std::string> changed_environment(const std::vector<EnvPair>& set,
                                             const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  // The check on environ itself guards against a process with no environment list at all.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // The name is the text before the first '='. An entry with no '=' gets npos from find, so the
    // whole entry counts as the name.
    std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    // An entry is dropped when an unset rule matches it or a set pair names it, so a set variable
    // appears once, at the end. Example: with PATH=/bin and HOME=/h, set {PATH,/x} and unset
    // {"HO*"}, the result is just "PATH=/x".
    for (const auto& rule : unset) dropped = dropped || unset_matches(rule, name);
    for (const auto& pair : set) dropped = dropped || pair.first == name;
    if (!dropped) out.emplace_back(text);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

std::expected<ChildResult, SpawnError> run_program(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ChildOptions& options) {
  platform::ChildLaunch launch{.program = program,
                               .args = args,
                               .environment = std::nullopt,
                               .cwd = options.cwd,
                               .input = options.input,
                               .timeout = options.timeout,
                               .capture_stderr = options.capture_stderr,
                               .end_with_us = options.end_with_us};
  // The edited copy is built only when there is something to set or unset; otherwise environment
  // stays nullopt and the child inherits ours.
  if (!options.set_env.empty() || !options.unset_env.empty()) {
    launch.environment = changed_environment(options.set_env, options.unset_env);
  }
  auto run = platform::run_child(launch);
  if (!run) {
    const auto& f = run.error();
    // A cwd-stage failure is bad_cwd, a start-stage ENOENT is not_found, and every other failure
    // is cannot_start.
    SpawnError::Kind kind = SpawnError::Kind::cannot_start;
    if (f.stage == platform::ChildStage::cwd) {
      kind = SpawnError::Kind::bad_cwd;
    } else if (f.stage == platform::ChildStage::start && f.error == ENOENT) {
      kind = SpawnError::Kind::not_found;
    }
    // A cwd failure names the folder, as in "cannot start git in /repo: No such file or
    // directory".
    std::string what = f.stage == platform::ChildStage::cwd
                           ? fmt::format("cannot start {} in {}", program, options.cwd->string())
                           : fmt::format("cannot start {}", program);
    return std::unexpected(SpawnError{kind, fmt::format("{}: {}", what, std::strerror(f.error))});
  }
  // Once the child has started, time-outs and I/O errors come back in these fields, never as a
  // SpawnError.
  return ChildResult{.exit_code = run->exit_code,
                     .out = std::move(run->out),
                     .err = std::move(run->err),
                     .timed_out = run->timed_out,
                     .input_error = run->input_error,
                     .wait_error = run->wait_error};
}

}  // namespace tamsel
