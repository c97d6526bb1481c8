#pragma once
// Word from the kernel (inotify) of what happens to the entries of a few
// folders: a name created, a file opened for writing and closed, moved in,
// or given new times. The descriptor turns readable when there is news, so
// a wait can take it beside a socket.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace tamsel::platform {

class FolderWatch {
 public:
  // Nothing when the kernel gives no watch (its limit for this user, say).
  static std::optional<FolderWatch> open();

  // Watches `folder` (not through a link) and gives its number in this
  // watch; nothing when it cannot be watched (missing, say).
  std::optional<std::size_t> add(const std::filesystem::path& folder);

  struct Change {
    std::size_t folder = 0;
    std::string name;
  };
  struct News {
    std::vector<Change> changes;
    // The kernel dropped news, or a watched folder went away (and with it
    // its watch): what changed since is not told. A fresh watch sees again.
    bool lost = false;
  };
  // What came since the last call, without waiting.
  News take();

  int fd() const { return fd_.get(); }

 private:
  explicit FolderWatch(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
  std::vector<int> watches_;  // by folder number; -1 once gone
};

}  // namespace tamsel::platform
