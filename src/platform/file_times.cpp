/*
 * Reads a file's modification and birth times through statx and writes its modification time
 * through utimensat, converting between the kernel's seconds-plus-nanoseconds form and
 * system_clock time points.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tamsel::platform {

namespace {

FileTime from_statx(const struct statx_timestamp& ts) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) != 0) {
    return std::nullopt;
  }
  FileTimes times{.modified = from_statx(sx.stx_mtime), .born = std::nullopt};
  // statx may fill fewer fields than were asked for, so the birth time is taken only when the
  // returned mask confirms it.
  if (sx.stx_mask & STATX_BTIME) times.born = from_statx(sx.stx_btime);
  return times;
}

bool set_modified_time(const std::filesystem::path& path, FileTime when) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Flooring rather than truncating keeps the nanosecond part in 0..999999999 for times before the
  // epoch: -1.5 s becomes -2 s plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = secs.count();
  times[1].tv_nsec = (since_epoch - secs).count();
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace tamsel::platform
