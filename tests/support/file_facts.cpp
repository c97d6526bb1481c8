/*
 * Gives tests the facts of files they did not write: lstat permission bits, raw bytes, and a text
 * snapshot of a folder tree that two calls can compare to see whether anything changed.
 */
#include "support/file_facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace tamsel::test {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A failed lstat adds a test failure but still returns the zeroed mode, 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string tree_facts(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  auto line = [&](const fs::path& path) {
    struct stat st {};
    // An entry that vanishes between listing and lstat is written as gone rather than failing.
    if (::lstat(path.c_str(), &st) != 0) return path.lexically_relative(folder).native() + " gone";
    return path.lexically_relative(folder).native() + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  std::vector<std::string> lines{line(folder)};
  std::error_code ec;
  // An error ends the walk quietly, leaving what was listed so far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    lines.push_back(line(it->path()));
  }
  // The folder's own line stays first; only the entries are sorted, as whole lines of text.
  std::sort(lines.begin() + 1, lines.end());
  std::string facts;
  for (const std::string& l : lines) facts += l + "\n";
  return facts;
}

}  // namespace tamsel::test
