/*
 * Finds processes through /proc whose environment holds an exact name=value entry, and kills them.
 * all_pids lists numeric /proc entries, proc_words reads a NUL-separated /proc file behind a
 * leading NUL, and processes_with_env joins the two. end_processes_with_env stops the found
 * processes, scans again to catch any they started, then kills each one and waits until it is
 * gone, returning each as its pid and command line.
 */
#include "support/proc_scan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/process.hpp"
#include "support/background.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

std::vector<std::uint32_t> all_pids() {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process ids; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }
  return pids;
}

std::string proc_words(std::uint32_t pid, const char* name) {
  // The leading NUL lets the first entry match the same "\0name=value\0" search as the others. For
  // example, "A=1\0B=2\0" becomes "\0A=1\0B=2\0", so "\0A=1\0" matches while "AA=1" does not. An
  // unreadable file gives just "\0".
  std::string words(1, '\0');
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    words.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return words;
}

std::vector<std::uint32_t> processes_with_env(const std::string& name, const std::string& value) {
  const std::string entry = '\0' + name + '=' + value + '\0';
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> found;
  for (std::uint32_t pid : all_pids()) {
    // This process is left out, and a pid counts only while platform::is_process_alive reports it
    // alive.
    if (pid != self && proc_words(pid, "environ").find(entry) != std::string::npos &&
        platform::is_process_alive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

std::vector<std::string> end_processes_with_env(const std::string& name, const std::string& value) {
  std::vector<std::string> ended;
  std::vector<std::uint32_t> pids = processes_with_env(name, value);
  // Stopped first, so that none starts another while the rest are found.
  for (std::uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  for (std::uint32_t again : processes_with_env(name, value)) {
    if (std::find(pids.begin(), pids.end(), again) == pids.end()) pids.push_back(again);
  }
  for (std::uint32_t pid : pids) {
    // substr(1) drops the leading NUL, and the remaining NULs become spaces, so the command line
    // ends in a space.
    std::string words = proc_words(pid, "cmdline").substr(1);
    std::replace(words.begin(), words.end(), '\0', ' ');
    ended.push_back(std::to_string(pid) + " " + words);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  for (std::uint32_t pid : pids) eventually([&] { return !platform::is_process_alive(pid); });
  return ended;
}

}  // namespace tamsel::test
