/*
 * Replaces this process with another program through execve, building the argument and environment
 * arrays from owned strings. current_environment supplies the environment entries in the form
 * replace_process takes.
 */
#include "platform/reexec.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace tamsel::platform {

Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // execve needs mutable char pointers, so args and environment are copied into local strings that
  // outlive the call.
  std::vector<std::string> words = args;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environment;
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Nothing of ours but the standard streams may reach the successor.
  ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  ::execve(path.c_str(), argv.data(), envp.data());
  // This line runs only when execve failed. The descriptors are then still open, since
  // CLOSE_RANGE_CLOEXEC only marks them to close at a successful exec.
  return Error{fmt::format("cannot run {}: {}", path, std::strerror(errno))};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  // A null environ, or one with no entries, gives an empty list.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace tamsel::platform
