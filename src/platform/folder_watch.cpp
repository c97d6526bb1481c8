/*
 * Wraps a nonblocking inotify descriptor: open makes it, add registers folders and hands each one
 * a number, and take drains every pending event into changes tagged with that number. The watch
 * descriptors sit in watches_ at their folder's number, so take maps an event's wd back to the
 * caller's folder by searching that vector.
 */
#include "platform/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tamsel::platform {

namespace {

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

std::optional<FolderWatch> FolderWatch::open() {
  Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::nullopt;
  return FolderWatch(std::move(fd));
}

std::optional<std::size_t> FolderWatch::add(const std::filesystem::path& folder) {
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kEvents);
  if (wd < 0) return std::nullopt;
  // The same folder twice has one watch: it keeps its first number.
  auto known = std::find(watches_.begin(), watches_.end(), wd);
  if (known != watches_.end()) return static_cast<std::size_t>(known - watches_.begin());
  watches_.push_back(wd);
  return watches_.size() - 1;
}

FolderWatch::News FolderWatch::take() {
  News news;
  alignas(inotify_event) char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // On the nonblocking descriptor, read fails with EAGAIN once the queue is empty, which ends
    // the drain.
    if (n <= 0) break;
    // Each record is the fixed header followed by event.len bytes of name, so the cursor advances
    // by both.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) news.lost = true;
      auto watch = std::find(watches_.begin(), watches_.end(), event.wd);
      if (watch == watches_.end()) continue;
      const auto folder = static_cast<std::size_t>(watch - watches_.begin());
      // IN_IGNORED means the kernel dropped the watch. Setting its slot to -1 instead of erasing
      // it keeps every other folder's number where it is.
      if (event.mask & IN_IGNORED) {
        *watch = -1;
        news.lost = true;
      } else if (event.len > 0) {
        // The name is NUL-padded up to event.len, and strnlen trims that padding.
        news.changes.push_back({folder, std::string(name, ::strnlen(name, event.len))});
      }
    }
  }
  return news;
}

}  // namespace tamsel::platform
