/*
 * Gives text forms for a TrackedError whose Io kind carries its cause in an io member. display()
 * builds the user-facing sentence, and debug() a variant-style form with each payload escaped by
 * quoted.
 */
#include "common/tracked_error.hpp"

#include <fmt/format.h>

namespace tamsel {

namespace {

// The payload as a quoted, escaped string literal.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

}  // namespace

std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed: return "git failed: " + text;
    // For Io the text member is not used; the message comes from io.
    case Kind::Io: return "io error: " + io.message();
    case Kind::InvalidId: return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text);
    case Kind::WorktreeFailed: return "worktree add failed: " + text;
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", text);
  }
  return {};
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable: return "GitUnavailable";
    case Kind::GitFailed: return "GitFailed(" + quoted(text) + ")";
    case Kind::Io: return "Io(" + quoted(io.message()) + ")";
    case Kind::InvalidId: return "InvalidId(" + quoted(text) + ")";
    case Kind::WorktreeFailed: return "WorktreeFailed(" + quoted(text) + ")";
    case Kind::InvalidTrigger: return "InvalidTrigger(" + quoted(text) + ")";
  }
  return {};
}

}  // namespace tamsel
