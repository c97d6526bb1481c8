/*
 * Builds and appends the wrapper log's lines. Each write opens the file afresh in append mode, so
 * the file may be emptied or copied between writes, and logged_message reads back the stamp that
 * format_log_line writes.
 */
#include "live/wrapper/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "base/time.hpp"

namespace tamsel::wrapper {

Result<std::filesystem::path> wrapper_log_path(const AgentId& self_id) {
  return logs_dir() / ("psyche-wrapper-" + self_id.str() + ".log");
}

std::string format_log_line(std::int64_t epoch, std::string_view message) {
  return fmt::format("[{}] {}\n", format_local_clock(epoch), message);
}

std::optional<std::string_view> logged_message(std::string_view line) {
  // "[HH:MM:SS] "
  constexpr std::size_t kStamp = 11;
  // Only the brackets and the space at their fixed places are checked, not the digits. The size
  // test comes first so the indexing stays in range, and a shorter line gives none.
  if (line.size() < kStamp || line[0] != '[' || line[9] != ']' || line[10] != ' ') {
    return std::nullopt;
  }
  return line.substr(kStamp);
}

void append_log_line(const std::filesystem::path& path, std::string_view message) {
  append_log_text(path, format_log_line(now_epoch(), message));
}

void append_log_text(const std::filesystem::path& path, std::string_view text) {
  // O_APPEND puts every write at the end, whoever else has the file open.
  auto fd = open_no_follow(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)write_all(fd->get(), text);
}

}  // namespace tamsel::wrapper
