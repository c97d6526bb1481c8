#include "platform/fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tamsel::platform {

namespace {

// Moves `fd` to a number above 2 when it sits on a standard stream's number.
int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace

bool make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  Fd r(above_standard_streams(ends[0]));
  Fd w(above_standard_streams(ends[1]));
  if (!r || !w) return false;
  read_end = std::move(r);
  write_end = std::move(w);
  return true;
}

}  // namespace tamsel::platform
