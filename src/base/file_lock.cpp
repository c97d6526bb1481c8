#include "base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// `<target>.lock`.
fs::path lock_path_for(const fs::path& target) {
  fs::path lock = target;
  lock += ".lock";
  return lock;
}

Error open_failure(const fs::path& path) {
  return Error{fmt::format("cannot open lock {}: {}", path.native(), std::strerror(errno))};
}

Error lock_failure(const fs::path& path) {
  return Error{fmt::format("cannot lock {}: {}", path.native(), std::strerror(errno))};
}

void sleep_for(std::chrono::milliseconds pause) {
  timespec ts{static_cast<time_t>(pause.count() / 1000),
              static_cast<long>(pause.count() % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& target) {
  const fs::path path = lock_path_for(target);
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(open_failure(path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(lock_failure(path));
  }
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& target,
                                                      std::chrono::milliseconds patience) {
  const fs::path path = lock_path_for(target);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(open_failure(path));
  // Looked at again every millisecond: a holder that lets go for a moment
  // between its turns is met in that moment.
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(lock_failure(path));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    sleep_for(std::min(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - now)));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace tamsel
