#pragma once
// The few file operations everything else is built from: an owning
// descriptor, opening without following a final link, exclusive creation,
// writing a whole text, flushing a file and its folder, and asking whether
// anything (a link counting as itself) stands at a path. Files and folders
// the program creates are private to its user: 0600 and 0700, whatever the
// umask says.

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tamsel {

template <class T>
using FileResult = std::expected<T, std::error_code>;

// A file descriptor that closes itself.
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
  // The descriptor, no longer closed by this.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kPrivateFolder = 0700;

// open(2) with O_NOFOLLOW and O_CLOEXEC added: a link in the last place
// fails with ELOOP. A file this call creates gets exactly `mode`.
FileResult<Fd> open_no_follow(const std::filesystem::path& path, int flags,
                              mode_t mode = kPrivateFile);
// A new file, never an existing one (EEXIST), with exactly `mode`.
FileResult<Fd> create_exclusive(const std::filesystem::path& path, mode_t mode = kPrivateFile);
// For writing from the start: an existing regular file is truncated and
// keeps its mode; a missing one is created with exactly `mode`. A link, a
// folder or any other kind of file is refused.
FileResult<Fd> open_for_rewrite(const std::filesystem::path& path, mode_t mode = kPrivateFile);

// Writes every byte. An interrupted write (EINTR, or one that a signal cut
// short) is resumed unless `give_up` says otherwise (a stop was asked for,
// say). `written`, when given, learns how many bytes went out, also when
// the write fails part of the way.
FileResult<void> write_all(int fd, std::string_view bytes, bool (*give_up)() = nullptr,
                           std::size_t* written = nullptr);
// Creates or truncates `path` (as open_for_rewrite) and writes `text` into it.
FileResult<void> write_file(const std::filesystem::path& path, std::string_view text,
                            mode_t mode = kPrivateFile);
// Makes sure a file stands at `path` (a marker): creates it empty, or
// leaves an existing one as it is. A link there fails; nothing is truncated.
FileResult<void> touch(const std::filesystem::path& path);
// Flushes a file, or the entries of a folder, to stable storage.
FileResult<void> flush_file(int fd);
FileResult<void> flush_folder(const std::filesystem::path& folder);

// The bytes of a regular file. The open neither follows a link nor blocks
// (a FIFO fails with EINVAL at once, a folder with EISDIR).
FileResult<std::string> read_regular_file(const std::filesystem::path& path);

// The same through a link, for files a link may rightly stand for.
FileResult<std::string> read_regular_file_through_links(const std::filesystem::path& path);

// Something stands at `path`: a file, a folder or a link, dangling or not.
bool exists_no_follow(const std::filesystem::path& path);

// This process may list the folder at `path` and reach what is in it, as
// the kernel judges its mode (root may, whatever the mode says). A folder
// that does not read is not known to hold nothing.
bool folder_reads(const std::filesystem::path& path);

// Renames what stands at `path`, whatever its kind (a link is moved, never
// followed), to "<name>.<tag>-<epoch>" beside it, with "-<n>" added while
// that name, or that name with one of `companions` appended, is taken; so
// the place is free again and the old entry stays for a person to look at.
// Gives the new name.
FileResult<std::string> move_aside(const std::filesystem::path& path, std::string_view tag,
                                   std::initializer_list<std::string_view> companions = {});

// Creates `folder` with its missing ancestors, each one this call creates
// with exactly `mode`. Success when a folder stands there at the end.
std::error_code create_folders(const std::filesystem::path& folder,
                               mode_t mode = kPrivateFolder);
// The same, and each folder it creates is flushed into its parent, so that
// what is then made durable inside can be found after a power loss.
std::error_code create_folders_durably(const std::filesystem::path& folder,
                                       mode_t mode = kPrivateFolder);

// The folders of `relative` (plain names, no "." or "..") below `base`,
// looked at from the top without following a link: ELOOP where a link
// stands in place of one of them, `link` (when given) naming it; ENOENT
// where one is missing (nothing below it can be a link). Success when all
// stand, whatever the kind of the last. `base` itself, and the links above
// it, are the caller's own layout and followed.
std::error_code no_link_below(const std::filesystem::path& base,
                              const std::filesystem::path& relative,
                              std::filesystem::path* link = nullptr);
// Creates the folders of `relative` below `base`, each one made here with
// exactly `mode`, and never through a link: ELOOP where one stands in place
// of a folder (`link` names it), and nothing is made beneath it. Success
// when a folder stands at the end.
std::error_code create_folders_below(const std::filesystem::path& base,
                                     const std::filesystem::path& relative,
                                     std::filesystem::path* link = nullptr,
                                     mode_t mode = kPrivateFolder);
// What a refusal of `link` says: "<link> is a symbolic link, which is not
// followed".
std::string link_refusal(const std::filesystem::path& link);

// A folder this user keeps to himself: one that is his but open to others
// is closed to 0700; one of another user's fails with EPERM and is left as
// it is. A link to a folder is judged by the folder.
std::error_code keep_folder_private(const std::filesystem::path& folder);

// A program this process may run in its own place: an absolute path to an
// existing regular file that we may execute, owned by this user or root and
// writable by nobody else (no group or other write bit).
bool is_trusted_executable(const std::filesystem::path& path);

}  // namespace tamsel
