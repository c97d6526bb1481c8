#pragma once
// A file descriptor that closes itself.

#include <unistd.h>

#include <utility>

namespace tamsel::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends lie above the standard streams, so that
// moving them onto 0, 1 and 2 in a child can never clash. False (errno set)
// when it cannot be made.
bool make_pipe(Fd& read_end, Fd& write_end);

}  // namespace tamsel::platform
