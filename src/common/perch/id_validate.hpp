#pragma once
// Agent ids: which ids may be used at all, and which kind of perch an id
// names. Pure functions of the id's bytes; no allocation on success.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr std::size_t kMaxIdLength = 64;

// An id a person may use: 1 to 64 bytes of ASCII letters, digits, '-', '_'.
// The failure carries the rejected id byte for byte.
std::expected<void, std::string> id_is_valid(std::string_view id);

// The character rule alone, without the length cap: for ids derived from a
// valid one (`<self>-psyche`, `<self>-w3`), which may grow past 64 bytes.
bool validate_id_chars(std::string_view id);

enum class PerchKind : std::uint8_t { Self_ = 0, Psyche = 1, Worker = 2, Spine = 3, Touch = 4 };

// "Self_", "Psyche", "Worker", "Spine", "Touch".
std::string_view to_string(PerchKind kind);
std::ostream& operator<<(std::ostream& out, PerchKind kind);

// The kind of perch an id names, read from its suffix. Total: any text.
PerchKind classify(std::string_view id);

// Psyche and worker perches live under their parent's perch.
constexpr bool nests_under_parent(PerchKind kind) {
  return kind == PerchKind::Psyche || kind == PerchKind::Worker;
}

// The parent that a psyche or worker id implies (never empty), or nothing
// for the other kinds.
std::optional<std::string_view> inferred_parent(std::string_view id);

}  // namespace tamsel
