#pragma once
// Running another executable in this process's place: same process id, same
// standard streams, so whoever reads our output keeps reading the successor.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tamsel::platform {

// Replaces the running program with `program` (argv[0] being its path,
// followed by `args`) and the "NAME=value" entries of `environment`. Every
// descriptor above the standard streams is closed on the way. Returns only
// when the replacement failed, with the system's reason.
Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment);

// This process's environment as "NAME=value" entries, in the order listed.
std::vector<std::string> current_environment();

}  // namespace tamsel::platform
