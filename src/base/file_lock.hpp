#pragma once
// An exclusive lock that serialises the read-modify-write cycles of several
// processes on one shared file: `flock` on `<name>.lock` beside the file,
// held from acquire until the lock goes away. The lock file stays behind
// (removing it would let two processes lock two different files).

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/files.hpp"

namespace tamsel {

class FileLock {
 public:
  // Blocks until this process holds the lock of `target`. The lock file is
  // opened without following a symbolic link and without blocking, and
  // created 0600 when missing; anything there that is not a regular file
  // (a link, a folder, a FIFO) is refused at once. The folder that holds it
  // must exist.
  static Result<FileLock> acquire(const std::filesystem::path& target);

  // The same lock, waited for no longer than `patience`: nothing when
  // another process still holds it then. The lock file is opened for
  // reading only, so that taking the lock tells a watch of its folder
  // nothing once the file is there.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& target,
                                                     std::chrono::milliseconds patience);

  // Closing the only descriptor of the open file releases the lock.
 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tamsel
