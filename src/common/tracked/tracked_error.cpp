/*
 * Turns tracked-store errors into text, and git runner failures into tracked-store errors.
 * display() gives the user-facing sentence for each kind, and debug() a variant-style form built
 * on debug_quoted. git_error_to_tracked is the one place here where a GitError becomes a
 * TrackedError.
 */
#include "common/tracked/tracked_error.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "common/tracked/git.hpp"

namespace tamsel {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return "git failed: " + text;
    case Kind::Io:
      return "io error: " + text;
    case Kind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text);
    case Kind::WorktreeFailed:
      return "worktree add failed: " + text;
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text);
  }
  // Reached only for a kind value outside the enumerators, which then renders as the empty string.
  return {};
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      return "GitFailed(" + debug_quoted(text) + ")";
    case Kind::Io:
      return "Io(" + debug_quoted(text) + ")";
    case Kind::InvalidId:
      return "InvalidId(" + debug_quoted(text) + ")";
    case Kind::WorktreeFailed:
      return "WorktreeFailed(" + debug_quoted(text) + ")";
    case Kind::InvalidTrigger:
      return "InvalidTrigger(" + debug_quoted(text) + ")";
  }
  return {};
}

TrackedError git_error_to_tracked(const GitError& error) {
  // Shared by every call in the process. exchange(true) returns the old value, so only the first
  // SpawnFailed to arrive prints, even when threads race.
  static std::atomic<bool> warned{false};
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      if (!warned.exchange(true)) {
        std::fputs(
            "WARNING: git unavailable \u2014 tracked-dir not versioned "
            "(commune/signoff still functional)\n",
            stderr);
      }
      return TrackedError::git_unavailable();
    case GitError::Kind::Timeout:
      // The runner's detail is dropped here, so every time-out reads the same.
      return TrackedError::git_failed("git timed out");
    case GitError::Kind::Nonzero:
      return TrackedError::git_failed(error.detail);
    case GitError::Kind::Io:
      return TrackedError::io_error(error.detail);
  }
  return TrackedError::git_unavailable();
}

}  // namespace tamsel
