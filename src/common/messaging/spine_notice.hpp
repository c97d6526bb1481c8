#pragma once
// The death notice that the touch loop sends the spine when a psyche's
// wrapper has died: a message holding "PSYCHE_DEAD: <psyche id>", bare or as
// the body of an event line.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr std::string_view kPsycheDeadPrefix = "PSYCHE_DEAD: ";

// The id after the first kPsycheDeadPrefix, up to the first '<' or line
// feed, trimmed of white space; nothing when there is no prefix or the id
// is empty or holds anything but ASCII letters, digits, '-' and '_' (no
// length cap). Later occurrences are never tried. A slice of `text`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

// "PSYCHE_DEAD: <psyche_id>".
std::string psyche_dead_notice(std::string_view psyche_id);

}  // namespace tamsel
