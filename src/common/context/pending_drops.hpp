#pragma once
// Commune and signoff drop files that a Self left in its project's `.claude`
// folder and its psyche's wrapper has not taken yet. A context download
// carries each one as a dated "Pending" section, in what it composes and at
// the end of the agent's stored live context. The drop files themselves are
// only read: the wrapper is the one that removes them.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamsel {

// For <cwd>/.claude/<self_id>-commune.md, then -signoff.md, each a regular
// file of UTF-8 text: appends "\n## Pending Commune (written <mtime>)\n" (or
// "Pending Signoff"), the body and a line feed when the body lacks one, to
// agents/<self_id>/live_context.md and then to `out` (after a line feed when
// `out` does not end in one). A section that cannot be written to the file
// gets a red warning on stderr and stays out of `out`. True when a section
// went into both; false at once for an id the tracked store refuses.
bool append_pending_sections(std::string& out, const std::filesystem::path& cwd,
                             std::string_view self_id);

// When a drop file was written: its modification time as local time with
// offset (RFC 3339), or now when that cannot be read.
std::string drop_written_at(const std::filesystem::path& path);

}  // namespace tamsel
