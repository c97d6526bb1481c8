/*
 * Runs git as a child process with a fixed -c prefix, a scrubbed environment and the C locale, and
 * maps the outcome to results. run_git reports failures as GitError kinds and returns output that
 * is lossily decoded and trimmed. git_output runs in a given folder and turns every failure into
 * nothing. display and operator<< render errors with URL credentials redacted.
 */
#include "common/tracked/git.hpp"

#include <cstring>

#include "base/redact.hpp"
#include "common/perch/spawn.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

// Variables that would point git at another repository, index or object
// store, or put another identity on its commits.
const std::vector<std::string> kScrubbed = {
    "GIT_DIR",        "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR", "GIT_AUTHOR_*",  "GIT_COMMITTER_*"};

// A limit this long is no limit: it cannot be added to the clock safely.
constexpr std::chrono::hours kNoLimitBeyond{24 * 365};

// No timeout, or one above kNoLimitBeyond, means no limit. Otherwise the value is rounded up to
// whole milliseconds, so 1500 microseconds becomes 2 ms and 1 ns becomes 1 ms rather than 0.
std::optional<std::chrono::milliseconds> to_limit(std::optional<std::chrono::nanoseconds> t) {
  if (!t || *t > kNoLimitBeyond) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*t);
}

std::expected<ChildResult, SpawnError> spawn_git(const std::vector<std::string>& args,
                                                 const GitRun& run, bool capture_stderr) {
  // The -c pair comes first, before any caller arguments including a -C.
  std::vector<std::string> argv = {"-c", "protocol.ext.allow=never"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.input = run.input;
  options.unset_env = kScrubbed;
  options.set_env = {{"LC_ALL", "C"}};
  // Caller variables are appended after LC_ALL=C.
  options.set_env.insert(options.set_env.end(), run.env.begin(), run.env.end());
  options.timeout = to_limit(run.timeout);
  options.capture_stderr = capture_stderr;
  return run_program("git", argv, options);
}

// These names are used by operator<<; the final return covers values outside the four enumerators.
std::string_view kind_name(GitError::Kind kind) {
  switch (kind) {
    case GitError::Kind::SpawnFailed:
      return "SpawnFailed";
    case GitError::Kind::Timeout:
      return "Timeout";
    case GitError::Kind::Nonzero:
      return "Nonzero";
    case GitError::Kind::Io:
      return "Io";
  }
  return "?";
}

}  // namespace

std::string display(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case GitError::Kind::Timeout:
      return "git: timed out";
    case GitError::Kind::Nonzero:
      // Nonzero detail is trimmed and Io detail is not; both pass through redaction.
      return redact_url_credentials("git: nonzero exit: " + std::string(utf8::trim(error.detail)));
    case GitError::Kind::Io:
      return redact_url_credentials("git: io error: " + error.detail);
  }
  return "git: io error";
}

std::ostream& operator<<(std::ostream& out, const GitError& error) {
  out << kind_name(error.kind);
  if (error.kind == GitError::Kind::Nonzero) {
    out << " { stderr: \"" << redact_url_credentials(error.detail) << "\" }";
  } else if (error.kind == GitError::Kind::Io) {
    out << "(\"" << redact_url_credentials(error.detail) << "\")";
  }
  return out;
}

GitResult run_git(const std::vector<std::string>& args, const GitRun& run) {
  // stderr is captured so that a nonzero exit can carry it as the error detail.
  auto child = spawn_git(args, run, true);
  // Only a git that never started is unavailable; a failure once it runs
  // (its output or its end could not be taken) is an I/O failure.
  if (!child) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
  // Checks run in this order: a wait error wins over a timeout, and a timeout wins over the exit
  // code, so a child that timed out reports Timeout rather than Nonzero.
  if (child->wait_error != 0) {
    return std::unexpected(GitError{GitError::Kind::Io, std::strerror(child->wait_error)});
  }
  if (child->timed_out) return std::unexpected(GitError{GitError::Kind::Timeout, {}});
  if (child->exit_code != 0) {
    return std::unexpected(GitError{GitError::Kind::Nonzero, utf8::to_valid_lossy(child->err)});
  }
  // Invalid UTF-8 in stdout is replaced rather than rejected, then surrounding white space is
  // trimmed.
  return std::string(utf8::trim(utf8::to_valid_lossy(child->out)));
}

GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               const std::optional<std::string>& input,
                               std::chrono::nanoseconds timeout) {
  // The same as run_git with no extra environment.
  return run_git(args, GitRun{.input = input, .timeout = timeout, .env = {}});
}

std::optional<std::string> git_output(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args,
                                      std::optional<std::chrono::nanoseconds> timeout) {
  // -C dir precedes the caller's arguments, and spawn_git then places the -c pair before both.
  std::vector<std::string> argv = {"-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // stderr is not captured here, since every failure becomes nothing.
  auto child = spawn_git(argv, GitRun{.input = std::nullopt, .timeout = timeout, .env = {}}, false);
  if (!child || child->wait_error != 0 || child->timed_out || child->exit_code != 0) {
    return std::nullopt;
  }
  // Unlike run_git, output that is not valid UTF-8 gives nothing.
  if (!utf8::is_valid(child->out)) return std::nullopt;
  return std::string(utf8::trim(child->out));
}

std::optional<std::string> git_output_500ms(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args) {
  // The timeout used is kGitQueryTimeout.
  return git_output(dir, args, kGitQueryTimeout);
}

}  // namespace tamsel
