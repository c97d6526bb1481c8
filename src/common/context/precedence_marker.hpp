#pragma once
// The marker line that heads every stored context slice and says who wrote it
// last and when: "<!-- vmr:source=<source> vmr:routed_at=<UTC time> -->".
// It stands on line 1, or right after a head YAML block of at most 10 lines;
// no other line of a slice is ever taken for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// Every line at the marker place that begins with this counts as the marker.
inline constexpr std::string_view kMarkerPrefix = "<!-- vmr:source=";

inline constexpr std::string_view kSourceDirect = "direct";
inline constexpr std::string_view kSourceLlm = "llm";

struct PrecedenceMarker {
  std::string source;
  std::string routed_at;  // as written; not checked as a time here
  friend bool operator==(const PrecedenceMarker&, const PrecedenceMarker&) = default;
};

// Where the marker line belongs: just past the closing "---" line of a head
// block ("---\n", a body of at most 10 lines, "\n---\n"), else 0.
std::size_t marker_position(std::string_view text);

// One line, without its newline: "<!-- " ... " -->" holding a
// "vmr:source=" and a "vmr:routed_at=" token (in any order, the last of
// each kind winning, other tokens ignored). A CR before the newline makes it
// unreadable.
std::optional<PrecedenceMarker> parse_marker_line(std::string_view line);

// The marker of a whole slice, read at the marker place only.
std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view text);

// The slice under a fresh marker for `source`, stamped with the current UTC
// second (or with `epoch`), in place of the old marker line when there was
// one. Every other byte is kept.
std::string prepend_precedence_marker(std::string_view text, std::string_view source);
std::string prepend_precedence_marker_at(std::string_view text, std::string_view source,
                                         std::int64_t epoch);

}  // namespace tamsel
