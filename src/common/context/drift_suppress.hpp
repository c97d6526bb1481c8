#pragma once
// "Don't ask again" for the drift question: one empty marker file per Self
// and project, <home>/suppressions/<self_id>__<project>.marker. While it
// exists, downloads for that Self in that project ask nothing about drift.
// Nothing removes a marker but a person.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

// The marker of the pair, inside suppression_dir(). Neither text is checked:
// the name is "<self_id>__<project>.marker" as given.
std::filesystem::path suppression_marker_path(std::string_view self_id, std::string_view project);

// Something (a file, a folder) stands at the pair's marker path. Every
// failure to look is false.
bool is_suppressed(std::string_view self_id, std::string_view project);

// Writes the pair's empty marker. Both texts must pass the agent-id rule
// ("INVALID_ID:<text>", nothing touched); then "failed to create suppression
// dir: ..." or "failed to write suppression marker: ..." on a file-system
// failure. Writing it again changes nothing.
Result<void> suppress_drift_result(std::string_view self_id, std::string_view project);

}  // namespace tamsel
