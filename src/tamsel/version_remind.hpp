#pragma once
// The version the user was last told about, kept in the home store's
// last-seen-version.json as {"version":"X.Y.Z"}; the vmr-version-changelog
// block that tells Claude how to offer the changelog of an update; and the
// hidden `version-remind <OLD>`, which sets the sentinel back.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "base/error.hpp"

namespace tamsel {

// <home>/last-seen-version.json.
std::filesystem::path sentinel_path();

// The program's version; in a development build a non-empty
// VMR_OVERRIDE_PKG_VERSION stands in for it.
std::string current_version();

// The plain version in the sentinel; nothing when the file is missing,
// unreadable, no JSON object, or its "version" is no plain version.
std::optional<std::string> read_sentinel();

// Replaces the sentinel with `version`, which the caller has checked is a
// plain version.
Result<void> write_sentinel(std::string_view version);

// The block, every value rendered as given. `old_date` and `new_date` show
// in the question only when both are present and non-empty.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               bool changelog_resolved);

// `version-remind <OLD>`: 0 when the sentinel now holds OLD; 1 with an
// "error: " line on standard error otherwise.
int run_version_remind(std::string_view old_version);
int run_version_remind(const cli::VersionRemind& command);

}  // namespace tamsel
