#pragma once
// The plugin's CHANGELOG.md as the version reminder reads it: plain "X.Y.Z"
// versions, the "## [X.Y.Z] - YYYY-MM-DD" heading of each release, the
// releases of a changelog with their notes, and the releases between two
// versions. Pure text functions; none of them fails.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/version_trampoline.hpp"

namespace tamsel {

// Exactly three non-empty runs of ASCII digits joined by ".".
bool is_plain_semver(std::string_view text);

// The triple of a plain version whose parts fit 32 bits.
std::optional<Version> parse_semver_tuple(std::string_view text);

// The version and the ten date characters of a release heading. A leading
// byte-order mark and trailing white space are allowed; nothing else differs
// from "## [X.Y.Z] - DDDD-DD-DD".
std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line);

struct ChangelogEntry {
  Version version{};
  std::string date;
  std::string body;      // the lines up to the next heading, joined by "\n"
  std::size_t line = 0;  // 1-based line of the heading
  friend bool operator==(const ChangelogEntry&, const ChangelogEntry&) = default;
};

// Every release of the text in its order; what stands before the first
// heading belongs to none. "\r\n" line ends read like "\n".
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

// The entries above `low` and not above `high`, in their order.
std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const Version& low, const Version& high);

}  // namespace tamsel
