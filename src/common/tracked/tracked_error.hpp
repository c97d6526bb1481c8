#pragma once
// The error of every tracked-store operation, its fixed display texts, and
// the character rule that every agent id and project name of the store
// passes before it reaches the disk, a branch name or a git argument.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/perch/id_validate.hpp"  // validate_id_chars: the character rule

namespace tamsel {

// The one identity behind every commit of the tracked store.
inline constexpr std::string_view kBootstrapName = "vmr-bootstrap";
inline constexpr std::string_view kBootstrapEmail = "vmr-bootstrap@tracked.invalid";

struct TrackedError {
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };

  Kind kind = Kind::GitUnavailable;
  // The payload: git's text, the rejected id or trigger, or for Io the
  // error's own description.
  std::string text;

  static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}}; }
  static TrackedError git_failed(std::string t) { return {Kind::GitFailed, std::move(t)}; }
  static TrackedError io_error(std::string what) { return {Kind::Io, std::move(what)}; }
  static TrackedError io_error(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static TrackedError invalid_id(std::string_view id) { return {Kind::InvalidId, std::string(id)}; }
  static TrackedError worktree_failed(std::string t) {
    return {Kind::WorktreeFailed, std::move(t)};
  }
  static TrackedError invalid_trigger(std::string_view t) {
    return {Kind::InvalidTrigger, std::string(t)};
  }

  // "git failed: ...", "invalid id: ... (must match [A-Za-z0-9_-]+)", ...
  std::string display() const;
  // The variant's name, and the payload's quoted form in parentheses.
  std::string debug() const;

  friend bool operator==(const TrackedError&, const TrackedError&) = default;
};

template <class T>
using Tracked = std::expected<T, TrackedError>;

struct GitError;

// A text as a quoted literal for debug forms: double quotes, backslashes and
// control characters escaped by a backslash ("\n", "\u{1b}").
std::string debug_quoted(std::string_view text);

// A git runner's failure as a tracked-store error: a git that cannot be
// started is GitUnavailable (and, once per process, a warning on stderr), a
// time-out GitFailed "git timed out", a non-zero exit GitFailed with git's
// standard error as received, an I/O failure Io.
TrackedError git_error_to_tracked(const GitError& error);

}  // namespace tamsel
