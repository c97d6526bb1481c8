#pragma once
// The per-session file of export lines that Claude Code names in
// CLAUDE_ENV_FILE and applies to the session's later commands: one
// `export NAME="value"` line each, no escaping. So that no value can turn a
// line into more than an assignment, a value holding `"`, `\`, `$`, a
// backquote, CR or LF is never written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr std::string_view kExportTamsel = "export TAMSEL=";
inline constexpr std::string_view kExportLive = "export LIVE=";

// The file CLAUDE_ENV_FILE names, when that is set and not empty.
std::optional<std::filesystem::path> env_file_path();

// `export <name>="<value>"` and a line feed; nothing for a value that may not
// stand in a line.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

// The TAMSEL line and the LIVE line ("<path> live") for an executable path.
std::optional<std::string> tamsel_live_lines(std::string_view exe_path);

// Appends `text` to the file, creating it when missing; false when the file
// could not be opened or written.
bool append_to_env_file(const std::filesystem::path& file, std::string_view text);

// The value of the last `export TAMSEL="..."` line that has its closing
// quote; nothing when no line does.
std::optional<std::string> parse_tamsel_from_env_file(std::string_view contents);

// The contents with every TAMSEL and LIVE line pointing at `exe_path`, every
// other line kept, CR before LF dropped, each line ended by one LF. Nothing
// when the path may not stand in a line.
std::optional<std::string> repoint_env_file(std::string_view contents, std::string_view exe_path);

}  // namespace tamsel
