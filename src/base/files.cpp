/*
 * Implements the file primitives declared beside it on raw POSIX calls, with errno turned into a
 * std::error_code inside FileResult. The openers share one pattern: open without following a final
 * link and with close-on-exec, then fchmod anything this code created to the requested mode so
 * that the umask has no say. Readers and rewriters open without blocking and use fstat to make
 * sure a regular file was reached before they read or truncate. The folder helpers walk a path one
 * component at a time: upward with stat in create_folders, or downward with lstat in no_link_below
 * and create_folders_below.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/time.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// errno as an error code.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads errno when it is called, so it must come before any other call that could change errno.
std::unexpected<std::error_code> os_failure() { return std::unexpected(last_error()); }

// Sets the mode of a file just created: open(2) takes the umask off it.
FileResult<Fd> with_mode(Fd fd, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return os_failure();
  return fd;
}

}  // namespace

FileResult<Fd> open_no_follow(const fs::path& path, int flags, mode_t mode) {
  const bool creates = (flags & O_CREAT) != 0;
  // Example: O_WRONLY|O_CREAT first tries O_WRONLY|O_CREAT|O_EXCL without O_TRUNC, which a new
  // empty file does not need; on EEXIST it opens the existing file as plain O_WRONLY and leaves
  // its mode untouched.
  if (creates && !(flags & O_EXCL)) {
    // Created or found: the creation is tried first, so that only a file
    // made here gets its mode set.
    Fd fd(::open(path.c_str(), (flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC) & ~O_TRUNC, mode));
    if (fd) return with_mode(std::move(fd), mode);
    // A final link also makes the exclusive try fail with EEXIST; the second open still has
    // O_NOFOLLOW, so it then fails with ELOOP.
    if (errno != EEXIST) return os_failure();
    // Without O_CREAT the second open only finds a file. If the file vanished between the two
    // opens, it fails with ENOENT rather than creating a file with the umask applied.
    flags &= ~O_CREAT;
  }
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_failure();
  // Creation reaches this point only when the caller passed O_EXCL itself, so a successful open
  // means the file is new and gets its mode.
  if (creates && (flags & O_EXCL)) return with_mode(std::move(fd), mode);
  return fd;
}

FileResult<Fd> create_exclusive(const fs::path& path, mode_t mode) {
  // O_CREAT|O_EXCL fails with EEXIST when any link stands at the path, dangling or not, so no link
  // is followed here.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_failure();
  return with_mode(std::move(fd), mode);
}

FileResult<Fd> open_for_rewrite(const fs::path& path, mode_t mode) {
  // A missing file takes a single call. Only EEXIST falls through to the existing-file path; any
  // other error is returned as it is.
  auto created = create_exclusive(path, mode);
  if (created || created.error() != std::errc::file_exists) return created;
  // O_NONBLOCK keeps the open from waiting on a FIFO; it is cleared again before returning, so the
  // caller gets an ordinary blocking descriptor.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return os_failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  // Anything else that opens for writing, such as a FIFO or a device, is refused with EINVAL
  // before ftruncate can touch it.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::ftruncate(fd.get(), 0) != 0) return os_failure();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure();
  return fd;
}

FileResult<void> write_all(int fd, std::string_view bytes, bool (*give_up)(),
                           std::size_t* written) {
  std::size_t out = 0;
  if (written) *written = 0;
  while (out < bytes.size()) {
    // A short write is normal: `out` advances by what went through, and the loop writes the rest.
    const ssize_t n = ::write(fd, bytes.data() + out, bytes.size() - out);
    if (n < 0) {
      // When give_up returns true, the EINTR error itself is returned.
      if (errno == EINTR && !(give_up && give_up())) continue;
      return os_failure();
    }
    out += static_cast<std::size_t>(n);
    if (written) *written = out;
    // A signal ends a long write into a pipe after part of it, with no EINTR.
    if (out < bytes.size() && give_up && give_up()) {
      // The partial count reaches the caller through `written`; the error is errc::interrupted,
      // not the errno of any call.
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
  }
  return {};
}

FileResult<void> write_file(const fs::path& path, std::string_view text, mode_t mode) {
  // Nothing is flushed to stable storage here, and the descriptor closes on return.
  auto fd = open_for_rewrite(path, mode);
  if (!fd) return std::unexpected(fd.error());
  return write_all(fd->get(), text);
}

FileResult<void> touch(const fs::path& path) {
  // Without O_TRUNC an existing file keeps its contents. O_NONBLOCK keeps a FIFO from blocking the
  // open, because a write-only open with no reader fails at once.
  auto fd = open_no_follow(path, O_WRONLY | O_CREAT | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

FileResult<void> flush_file(int fd) {
  // Only EINTR is retried; any other error, such as EIO, is returned.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_failure();
  }
  return {};
}

FileResult<void> flush_folder(const fs::path& folder) {
  // A bare file name has an empty parent_path (that of `data.json` is empty), which means the
  // current folder.
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  Fd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure();
  return flush_file(fd.get());
}

namespace {

FileResult<std::string> read_regular(const fs::path& path, int link_flag) {
  // `link_flag` is O_NOFOLLOW or 0. O_NONBLOCK makes an open on a FIFO return at once instead of
  // waiting for a writer, and fstat then rejects it.
  Fd fd(::open(path.c_str(), O_RDONLY | link_flag | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                           std::generic_category()));
  }
  std::string text;
  // The size is only a hint: the loop reads until end of file, so a file that reports size 0 or
  // changes size meanwhile is still read whole.
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

FileResult<std::string> read_regular_file(const fs::path& path) {
  return read_regular(path, O_NOFOLLOW);
}

FileResult<std::string> read_regular_file_through_links(const fs::path& path) {
  return read_regular(path, 0);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool folder_reads(const fs::path& path) {
  // AT_EACCESS judges by the effective IDs, the ones that opening the folder is checked against,
  // rather than by the real IDs.
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

FileResult<std::string> move_aside(const fs::path& path, std::string_view tag,
                                   std::initializer_list<std::string_view> companions) {
  const fs::path folder = path.parent_path();
  // Example: `/s/db.json` with tag `bad` becomes `db.json.bad-<epoch>`, then
  // `db.json.bad-<epoch>-1`, `-2` and so on while taken.
  const std::string base =
      path.filename().native() + "." + std::string(tag) + "-" + std::to_string(now_epoch());
  const auto taken = [&](const std::string& name) {
    // A name is taken when it, or it with any companion suffix, exists even as a dangling link, so
    // the chosen name is free for the entry and for each companion name built from it.
    if (exists_no_follow(folder / name)) return true;
    for (std::string_view suffix : companions) {
      if (exists_no_follow(folder / (name + std::string(suffix)))) return true;
    }
    return false;
  };
  std::string name = base;
  for (int n = 1; taken(name); ++n) name = base + "-" + std::to_string(n);
  // The value returned is the bare new name, not a path; the entry stays in the same folder.
  if (::rename(path.c_str(), (folder / name).c_str()) != 0) return os_failure();
  return name;
}

namespace {

// Creates the missing part of `folder`; `made`, when given, gets each folder
// this call created, outermost first.
std::error_code make_folders(const fs::path& folder, mode_t mode, std::vector<fs::path>* made) {
  // Trailing slashes are stripped, keeping a lone `/`, because parent_path of `a/b/` is `a/b`
  // itself.
  std::string leaf = folder.native();
  while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
  // The missing part, deepest first.
  std::vector<fs::path> missing;
  // stat follows links, so a link to a folder counts as an existing folder and ends the upward
  // walk.
  for (fs::path at(leaf); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    missing.push_back(at);
    // The root is its own parent, so the walk stops there even when stat failed on it.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir's mode is reduced by the umask, so chmod sets exactly `mode`; folders that already
    // stood there keep theirs.
    if (::mkdir(it->c_str(), mode) == 0) {
      if (::chmod(it->c_str(), mode) != 0) return last_error();
      if (made) made->push_back(*it);
      continue;
    }
    // Saved before the stat below can overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err != EEXIST) return {err, std::generic_category()};
    // Something stands there that the first look did not find: a link that
    // leads nowhere or round in a loop says so, rather than "File exists".
    if (::stat(it->c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

// The walk of no_link_below and create_folders_below: each folder looked at
// without following a link, and with `make` what is missing made.
std::error_code walk_below(const fs::path& base, const fs::path& relative, bool make, mode_t mode,
                           fs::path* link) {
  if (relative.is_absolute()) return std::make_error_code(std::errc::invalid_argument);
  fs::path at = base;
  // The names of `relative` taken from its text, as cheaply as they come.
  std::string_view rest = relative.native();
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;  // a doubled or trailing separator
    // `.` and `..` are refused, so the walk cannot step back above `base` or visit a folder twice.
    if (part == "." || part == "..") return std::make_error_code(std::errc::invalid_argument);
    at /= part;
    struct stat st {};
    // lstat reports a link as itself, so a link in any component is caught before anything is
    // looked at through it.
    bool there = ::lstat(at.c_str(), &st) == 0;
    if (!there) {
      if (errno != ENOENT) return last_error();
      if (!make) return std::make_error_code(std::errc::no_such_file_or_directory);
      // A folder made here needs no further look; the walk goes on to the next component, which
      // will be missing too.
      if (::mkdir(at.c_str(), mode) == 0) {
        if (::chmod(at.c_str(), mode) != 0) return last_error();
        continue;
      }
      if (errno != EEXIST) return last_error();
      there = ::lstat(at.c_str(), &st) == 0;  // made meanwhile: looked at as any other
      if (!there) return last_error();
    }
    // Example: with base `/h`, relative `a/b/c` and `/h/a/b` a link, `/h/a` passes, `/h/a/b` is
    // given through `link` with ELOOP, and `c` is never looked at.
    if (S_ISLNK(st.st_mode)) {
      if (link) *link = at;
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    // Beneath anything else nothing is made; a look at what lies beneath it
    // fails at its next step.
    if (make && !S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace

std::error_code create_folders(const fs::path& folder, mode_t mode) {
  return make_folders(folder, mode, nullptr);
}

std::error_code create_folders_durably(const fs::path& folder, mode_t mode) {
  std::vector<fs::path> made;
  // `made` holds outermost first. The outermost folder's parent already existed, so each flush
  // records one new entry in a folder that can be found.
  if (auto ec = make_folders(folder, mode, &made)) return ec;
  for (const fs::path& created : made) {
    if (auto flushed = flush_folder(created.parent_path()); !flushed) return flushed.error();
  }
  return {};
}

std::error_code no_link_below(const fs::path& base, const fs::path& relative, fs::path* link) {
  // `mode` is unused when nothing is made.
  return walk_below(base, relative, false, 0, link);
}

std::error_code create_folders_below(const fs::path& base, const fs::path& relative, fs::path* link,
                                     mode_t mode) {
  return walk_below(base, relative, true, mode, link);
}

std::string link_refusal(const fs::path& link) {
  return link.native() + " is a symbolic link, which is not followed";
}

std::error_code keep_folder_private(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Ownership is compared with the effective uid.
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  // Example: 0755 has 055 in the 077 bits and becomes 0700; 0700 or 0500 is left untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), kPrivateFolder) != 0) return last_error();
  return {};
}

bool is_trusted_executable(const std::filesystem::path& path) {
  // A relative path is refused because its meaning depends on the current folder.
  if (!path.is_absolute()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // stat follows links, so a link is judged by the file it leads to.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  // Only the group and other write bits are checked; the owner's write bit and the set-id bits are
  // not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // access() checks against the real IDs, unlike folder_reads above.
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace tamsel
