#pragma once
// The psyche wrapper's log: one file per Self, a line per event as
// "[%H:%M:%S] message". The file is opened anew for every write, so other
// processes may read, copy or empty it while the wrapper runs; it is never
// truncated or rotated here. A write that fails loses its text silently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel::wrapper {

// <home>/logs/psyche-wrapper-<self>.log. Creates nothing.
Result<std::filesystem::path> wrapper_log_path(const AgentId& self_id);

// "[HH:MM:SS] " (local time of `epoch`), the message, a line feed. A message
// with line breaks continues on lines of its own, without the time.
std::string format_log_line(std::int64_t epoch, std::string_view message);

// The message of a time-stamped line as format_log_line writes it (its
// first line); none for any other line.
std::optional<std::string_view> logged_message(std::string_view line);

// Appends the line of `message` for the current time to `path`.
void append_log_line(const std::filesystem::path& path, std::string_view message);

// Appends `text` as it is, creating the file when missing.
void append_log_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tamsel::wrapper
