#include "base/file_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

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

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& target) {
  const fs::path path = lock_path_for(target);
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd) {
    return fail(fmt::format("cannot open lock {}: {}", path.native(), std::strerror(errno)));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("cannot lock {}: {}", path.native(), std::strerror(errno)));
  }
  return FileLock(std::move(fd));
}

}  // namespace tamsel
