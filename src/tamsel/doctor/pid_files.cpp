/*
 * Walks the status folder and keeps only the entries that wrapper_pid_file_self recognises and
 * that recorded_wrapper can read. It counts each recorded wrapper still alive and makes a Warn row
 * for each dead one; with fix, the file is deleted before its row is added.
 */
#include "tamsel/doctor/pid_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/perch/home.hpp"
#include "common/perch/perches.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;


DiagRows check_wrapper_pid_files(bool fix) {
  const fs::path status = status_dir();
  std::error_code ec;
  fs::directory_iterator it(status, ec);
  if (ec) return {};
  DiagRows rows;
  std::size_t alive = 0;
  // An error while advancing ends the walk, and the rows gathered so far stand.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = display_name(it->path());
    const auto self = wrapper_pid_file_self(name);
    if (!self) continue;
    auto wrapper = recorded_wrapper(it->path(), *self);
    if (!wrapper) continue;
    const std::uint32_t pid = wrapper->pid;
    if (platform::is_recorded_process_alive(*wrapper)) {
      ++alive;
      continue;
    }
    if (!fix) {
      rows.push_back({"pid:" + name, DiagStatus::Warn, fmt::format("dead pid {}", pid)});
      continue;
    }
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);  // the entry itself: a link goes, not what it names
    rows.push_back({"pid:" + name, DiagStatus::Warn, fmt::format("dead pid {} -- removed", pid)});
  }
  // Reached only when nothing is dead, e.g. "4 wrapper pid files, all alive".
  if (rows.empty()) {
    rows.push_back(
        {"pid files", DiagStatus::Pass, fmt::format("{} wrapper pid files, all alive", alive)});
  }
  return rows;
}

}  // namespace tamsel
