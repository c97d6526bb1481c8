#pragma once
// An exclusive lock that serialises the read-modify-write cycles of several
// processes on one shared file: `flock` on `<name>.lock` beside the file,
// held from acquire until the lock goes away. The lock file stays behind
// (removing it would let two processes lock two different files). A shared
// form lets many holders in at once and keeps an exclusive one out.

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
  // The same lock taken shared: any number of shared holders at once, none
  // while an exclusive one holds it, which waits in turn for them all.
  static Result<std::optional<FileLock>> try_acquire_shared(const std::filesystem::path& target,
                                                            std::chrono::milliseconds patience);

  // The exclusive lock of a folder itself, taken on the folder's own
  // descriptor, so that nothing is added to it; a link in its place is
  // refused. Waited for no longer than `patience`.
  static Result<std::optional<FileLock>> try_acquire_folder(const std::filesystem::path& folder,
                                                            std::chrono::milliseconds patience);

  // Closing the only descriptor of the open file releases the lock.
 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  // The lock taken by `operation` (LOCK_EX or LOCK_SH), within `patience`.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& target,
                                                  std::chrono::milliseconds patience,
                                                  int operation);
  // The same on a descriptor already open; `path` names it in a failure.
  static Result<std::optional<FileLock>> wait_for(Fd fd, const std::filesystem::path& path,
                                                  std::chrono::milliseconds patience,
                                                  int operation);
  Fd fd_;
};

}  // namespace tamsel
