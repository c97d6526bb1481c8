#pragma once
// The two-slice payload: an agent's live context and its project's context,
// each between its own pair of tags, in either order, anywhere in the text.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

struct TwoSlice {
  std::optional<std::string> live;
  std::optional<std::string> project;
  friend bool operator==(const TwoSlice&, const TwoSlice&) = default;
};

// The content of the first complete "<name>" ... "</name>" pair, trimmed of
// Unicode white space at both ends; nothing when the opening tag is missing
// or never closed. Inner tags stay as they are.
std::optional<std::string> extract_tag(std::string_view payload, std::string_view name);

// The "live-context" and "project-context" slices. A payload with neither is
// all live context (trimmed), which keeps untagged payloads working.
TwoSlice parse_two_slice(std::string_view payload);

}  // namespace tamsel
