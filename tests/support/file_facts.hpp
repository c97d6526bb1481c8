#pragma once
// What a test asks of a file it did not write: its permission bits (of the
// entry itself, a link not followed), its bytes, and what a folder holds.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tamsel::test {

mode_t mode_of(const std::filesystem::path& path);
std::string content(const std::filesystem::path& path);
// One line for the folder and for each entry beneath it, in name order: its
// path below the folder, its kind, size and modification time (to the
// nanosecond), links not followed. Equal before and after: nothing was
// added, removed or written there.
std::string tree_facts(const std::filesystem::path& folder);

}  // namespace tamsel::test
