#pragma once
// The git runners: every git child goes through them, with an argument vector,
// the environment scrubbed of variables that would point git elsewhere,
// LC_ALL=C so its output can be parsed, ext:: transports refused, and a
// time-out that kills the child with its whole process group.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tamsel {

using namespace std::chrono_literals;

// The time-outs that callers pass.
inline constexpr std::chrono::milliseconds kGitQueryTimeout = 500ms;   // stamps, counts, status
inline constexpr std::chrono::milliseconds kGitSetupTimeout = 2s;      // seed, worktrees
inline constexpr std::chrono::milliseconds kGitRemoteTimeout = 5s;     // remote, abort, branch
inline constexpr std::chrono::milliseconds kGitTransferTimeout = 30s;  // stash, fetch, rebase, push

struct GitError {
  // SpawnFailed: git could not be started (missing, say): the one failure
  // that means git is unavailable. Io: git started, but its output or its
  // end could not be taken.
  enum class Kind { SpawnFailed, Timeout, Nonzero, Io };
  Kind kind = Kind::SpawnFailed;
  // Nonzero: the child's whole standard error, decoded leniently, untrimmed.
  // Io: the description of the error that ended the wait.
  std::string detail;
  friend bool operator==(const GitError&, const GitError&) = default;
};

// "git: spawn failed (binary missing?)", "git: timed out",
// "git: nonzero exit: <stderr trimmed>", "git: io error: <description>";
// credentials in a remote address are replaced by "***".
std::string display(const GitError& error);

// The variant's name, and for Nonzero and Io their payload.
std::ostream& operator<<(std::ostream& out, const GitError& error);

// The trimmed standard output of a successful git, or why it failed.
using GitResult = std::expected<std::string, GitError>;

struct GitRun {
  // Standard input: a pipe holding this text (at end-of-file at once when
  // empty), or the null device when absent.
  std::optional<std::string> input;
  // None: wait without a limit.
  std::optional<std::chrono::nanoseconds> timeout;
  // Set in the child's environment after the scrub (the seed's bootstrap
  // commit gives its fixed identity this way).
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs `git <args...>` as GitRun says. The caller puts "-C <dir>" in front
// itself; the runner adds only "-c protocol.ext.allow=never".
GitResult run_git(const std::vector<std::string>& args, const GitRun& run);

// run_git with an optional standard input and a time-out.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               const std::optional<std::string>& input,
                               std::chrono::nanoseconds timeout);

// `git -C <dir> <args...>`: the trimmed output when git exits 0 within the
// time-out (none: no limit) and prints valid UTF-8, else nothing. Standard
// error is discarded.
std::optional<std::string> git_output(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args,
                                      std::optional<std::chrono::nanoseconds> timeout);

// git_output under 500 ms: the runner of stamps and commit counts.
std::optional<std::string> git_output_500ms(const std::filesystem::path& dir,
                                            const std::vector<std::string>& args);

}  // namespace tamsel
