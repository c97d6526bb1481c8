#pragma once
// What a test asks of a file it did not write: its permission bits (of the
// entry itself, a link not followed) and its bytes.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tamsel::test {

mode_t mode_of(const std::filesystem::path& path);
std::string content(const std::filesystem::path& path);

}  // namespace tamsel::test
