#pragma once
// Walking one directory without exceptions: a listing that cannot be opened
// gives nothing, and the walk ends at the first entry that cannot be read.
// Beside it, the probe for a directory that never follows a link.

#include <filesystem>
#include <system_error>

namespace tamsel {

template <class Visit>
void for_each_dir_entry(const std::filesystem::path& dir, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) visit(*it);
}

// A directory itself, not a link to one.
inline bool is_real_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

}  // namespace tamsel
