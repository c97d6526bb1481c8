#pragma once
// The times of a file as the system needs them: when it last changed, and
// when it was created (its birth time, which not every file system keeps).

#include <chrono>
#include <filesystem>
#include <optional>

namespace tamsel::platform {

using FileTime = std::chrono::system_clock::time_point;

struct FileTimes {
  FileTime modified;
  std::optional<FileTime> born;  // nothing where the file system keeps no birth time
};

// Times of `path`, following links; nothing when it cannot be queried.
std::optional<FileTimes> file_times(const std::filesystem::path& path);

// Sets the modification time of `path` (links followed); false on failure.
bool set_modified_time(const std::filesystem::path& path, FileTime when);

}  // namespace tamsel::platform
