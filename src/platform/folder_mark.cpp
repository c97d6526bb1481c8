#include "platform/folder_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace tamsel::platform {

namespace {

FolderId id_of(const struct stat& st) {
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The open flags that /proc/<pid>/fdinfo/<fd> shows (in octal), read at
// `fdinfo`, the process's fdinfo folder.
std::optional<unsigned long> descriptor_flags(int fdinfo, const char* fd) {
  const Fd file(::openat(fdinfo, fd, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char text[512];
  ssize_t n;
  do {
    n = ::read(file.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string_view all(text, static_cast<std::size_t>(n));
  constexpr std::string_view kField = "flags:";
  const auto at = all.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = all.substr(at + kField.size());
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  unsigned long flags = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags, 8);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  return flags;
}

}  // namespace

std::optional<FolderId> folder_id(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return id_of(st);
}

bool mark_folder(const std::filesystem::path& folder, const FolderId& expected) {
  static std::mutex guard;
  static bool marked = false;
  std::lock_guard lock(guard);
  if (marked) return true;
  Fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return false;
  struct stat st;
  if (::fstat(opened.get(), &st) != 0 || id_of(st) != expected) return false;
  // Above the standard streams, so that a process started without one
  // never takes its mark for it (moved only where it took one's place).
  if (opened.get() <= STDERR_FILENO) {
    Fd above(::fcntl(opened.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!above) return false;
    opened = std::move(above);
  }
  // Held for the rest of the process's life: never closed.
  (void)opened.release();
  marked = true;
  return true;
}

std::optional<std::vector<FolderId>> folder_marks(std::uint32_t pid) {
  if (!is_process_id(pid)) return std::nullopt;
  const Fd process(
      ::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  const Fd fdinfo(::openat(process.get(), "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int listed = ::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fdinfo || listed < 0) {
    if (listed >= 0) ::close(listed);
    return std::nullopt;
  }
  DIR* fds = ::fdopendir(listed);
  if (fds == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  std::vector<FolderId> marks;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    // The folder the descriptor reaches, and that the descriptor still
    // reaches it once its flags are read.
    struct stat before, after;
    if (::fstatat(::dirfd(fds), entry->d_name, &before, 0) != 0 || !S_ISDIR(before.st_mode)) {
      continue;
    }
    const auto flags = descriptor_flags(fdinfo.get(), entry->d_name);
    if (!flags || (*flags & O_PATH) == 0) continue;
    if (::fstatat(::dirfd(fds), entry->d_name, &after, 0) != 0 || id_of(after) != id_of(before)) {
      continue;
    }
    marks.push_back(id_of(before));
  }
  ::closedir(fds);
  return marks;
}

}  // namespace tamsel::platform
