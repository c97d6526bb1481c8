#pragma once
// Reading a small file whole, for the readers that treat a missing or
// unreadable file as no record.

#include <filesystem>
#include <optional>
#include <string>

namespace tamsel {

// The bytes of the file at `path` (links followed), or nothing when it is
// missing, is no regular file or cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace tamsel
