#include "base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The lock file, opened without following a link and without waiting for
// anything (a FIFO put there would hold an open for reading until a writer
// came), and refused unless it is a regular file: a FIFO, a device or a
// folder is no lock of ours.
Result<Fd> open_lock_file(const fs::path& path, int access) {
  Fd fd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               kPrivateFile));
  if (!fd) return std::unexpected(open_failure(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(open_failure(path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Error{fmt::format("cannot open lock {}: not a regular file", path.native())});
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& target) {
  const fs::path path = lock_path_for(target);
  auto opened = open_lock_file(path, O_RDWR);
  if (!opened) return std::unexpected(opened.error());
  Fd fd = std::move(*opened);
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
  auto opened = open_lock_file(path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  return wait_for(std::move(*opened), path, patience, operation);
}

Result<std::optional<FileLock>> FileLock::try_acquire_folder(const fs::path& folder,
                                                             std::chrono::milliseconds patience) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failure(folder));
  return wait_for(std::move(fd), folder, patience, LOCK_EX);
}

Result<std::optional<FileLock>> FileLock::wait_for(Fd fd, const fs::path& path,
                                                   std::chrono::milliseconds patience,
                                                   int operation) {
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
