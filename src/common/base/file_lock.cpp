/*
 * Takes an exclusive flock on a companion "<target>.lock" file, held for as long as a move-only
 * FileLock owns its descriptor.
 */
#include "common/base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tamsel {

namespace fs = std::filesystem;

fs::path lock_path_for(const fs::path& target) {
  fs::path lock = target;
  lock += ".lock";
  return lock;
}

Result<FileLock> FileLock::acquire(const fs::path& target) {
  const fs::path path = lock_path_for(target);
  // O_NOFOLLOW refuses a lock path that is a symbolic link; a missing file is created with mode
  // 0600.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(fmt::format("cannot open lock {}: {}", path.native(), std::strerror(errno)));
  }
  // Blocks until the lock is free and retries after a signal; any other failure closes the
  // descriptor before returning.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("cannot lock {}: {}", path.native(), std::strerror(err)));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tamsel
