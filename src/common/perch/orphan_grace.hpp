#pragma once
// How old a perch directory without a usable record must be before the perch
// listing and the doctor count it as an orphan. A creator that has made the
// directory but not yet written its record stays out of the count meanwhile.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tamsel {

// Its own value: the 30-second grace of safe_to_remove is a different rule.
inline constexpr std::int64_t LIST_ORPHAN_GRACE_SECS = 60;

// Replaces the grace for every reader on the calling thread while set; unset
// when a thread starts. 0 makes every candidate count at once.
std::optional<std::int64_t>& list_orphan_grace_override();

// True when `dir` last changed at least the grace ago (whole seconds), when
// its time lies in the future, or when it cannot be queried.
bool past_orphan_grace(const std::filesystem::path& dir);

}  // namespace tamsel
