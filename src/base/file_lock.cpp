#include "base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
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
  return try_lock(target, patience, LOCK_EX);
}

Result<std::optional<FileLock>> FileLock::try_acquire_shared(const fs::path& target,
                                                             std::chrono::milliseconds patience) {
  return try_lock(target, patience, LOCK_SH);
}

Result<std::optional<FileLock>> FileLock::try_lock(const fs::path& target,
                                                   std::chrono::milliseconds patience,
                                                   int operation) {
  const fs::path path = lock_path_for(target);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(open_failure(path));
  // Looked at again every quarter of a millisecond: a holder that lets go
  // for a moment between its turns is met in that moment.
  constexpr std::chrono::microseconds kLookAgain{250};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd.get(), operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(lock_failure(path));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kLookAgain, deadline - now));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace tamsel
