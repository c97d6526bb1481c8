#include "common/perch/home.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The root as the kernel reaches it. The links above it and in its place
// are the user's own layout (a /home that links to /var/home, a home
// folder moved elsewhere): they are followed once here, so that a path
// beneath the root meets no link but one planted inside the store, which
// every opener there refuses. A process resolves its root once: the answer
// is kept for the same written root while it still names the same folder
// (`found`, which the caller has just looked at). A root that does not
// resolve is used as it is written.
struct Kept {
  std::string written;
  dev_t dev;
  ino_t ino;
  fs::path real;
  bool directory;
};
// Made as first asked for, not as the program starts.
struct KeptRoot {
  std::mutex guard;
  std::optional<Kept> kept;
};
KeptRoot& kept_root() {
  static KeptRoot root;
  return root;
}

fs::path resolved(const fs::path& root, const struct stat& found) {
  KeptRoot& state = kept_root();
  std::lock_guard lock(state.guard);
  std::optional<Kept>& kept = state.kept;
  if (kept && kept->written == root.native() && kept->dev == found.st_dev &&
      kept->ino == found.st_ino) {
    return kept->real;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr),
                                                          &std::free);
  if (!real) return root;
  kept = Kept{root.native(), found.st_dev, found.st_ino, fs::path(real.get()),
              S_ISDIR(found.st_mode)};
  return kept->real;
}

// The same for a root that is not there yet: what stands of it resolved,
// the rest as it is written.
fs::path resolved_ahead(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(root, ec);
  return ec ? root : real;
}

[[noreturn]] void fatal_create(std::string_view message, const fs::path& path,
                               const std::error_code& ec) {
  fatal(fmt::format("{}: {}: {}", message, path.native(), ec.message()));
}

struct Root {
  fs::path path;
  bool from_vmr_home;
};

// The root that the variables `lookup` gives name; nothing when none is set.
template <class Lookup>
std::optional<Root> root_from(Lookup lookup) {
  if (auto v = lookup("VMR_HOME")) return Root{fs::path(*v), true};
  if (auto v = lookup("LOCALAPPDATA")) return Root{fs::path(*v) / "vmr", false};
  if (auto v = lookup("USERPROFILE"))
    return Root{fs::path(*v) / "AppData" / "Local" / "vmr", false};
  if (auto v = lookup("XDG_DATA_HOME")) return Root{fs::path(*v) / "vmr", false};
  if (auto v = lookup("HOME")) return Root{fs::path(*v) / ".local" / "share" / "vmr", false};
  return std::nullopt;
}

Root find_root() {
  if (auto root = root_from(usable_env)) return std::move(*root);
  fatal(
      "LOCALAPPDATA or USERPROFILE must be set on Windows: none of VMR_HOME, LOCALAPPDATA, "
      "USERPROFILE, XDG_DATA_HOME or HOME is set to a non-empty UTF-8 value");
}

// The root could not be made. A link in its place that names nothing says
// so: a mkdir over it would only have said that something is there.
[[noreturn]] void fatal_root(const Root& root, const std::error_code& ec) {
  const std::string_view message = root.from_vmr_home ? "Failed to create VMR_HOME directory"
                                                      : "Failed to create vmr home directory";
  std::error_code read;
  if (ec == std::errc::no_such_file_or_directory &&
      fs::is_symlink(fs::symlink_status(root.path, read))) {
    const fs::path target = fs::read_symlink(root.path, read);
    fatal(fmt::format("{}: {}: a symbolic link to {}, which is not there", message,
                      root.path.native(), target.native()));
  }
  fatal_create(message, root.path, ec);
}

// A root of another user's is never used; one of ours that others may
// enter is closed to them. A root that cannot be closed (on a read-only
// file system, say) is used as it is. Judged by the look just taken at it.
void keep_root_private(const Root& root, const struct stat& found) {
  if (!S_ISDIR(found.st_mode)) return;
  if (found.st_uid != ::geteuid()) {
    fatal(fmt::format("{} {} belongs to another user: refusing to keep messages there",
                      root.from_vmr_home ? "VMR_HOME" : "the vmr home", root.path.native()));
  }
  if ((found.st_mode & 077) != 0) (void)keep_folder_private(root.path);
}

}  // namespace

fs::path vmr_home() {
  Root root = find_root();
  struct stat st;
  if (::stat(root.path.c_str(), &st) == 0) {
    keep_root_private(root, st);
  } else {
    if (auto ec = create_folders(root.path)) fatal_root(root, ec);
    if (::stat(root.path.c_str(), &st) != 0) return std::move(root.path);
  }
  return resolved(root.path, st);
}

fs::path vmr_home_path() {
  fs::path root = find_root().path;
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) return resolved(root, st);
  return resolved_ahead(root);
}

ProcessHome process_home(std::uint32_t pid, const platform::FolderId& this_home) {
  const auto marks = platform::folder_marks(pid);
  if (!marks || marks->empty()) return ProcessHome::Untold;
  const auto here = std::count(marks->begin(), marks->end(), this_home);
  if (here == 0) return ProcessHome::Another;
  return static_cast<std::size_t>(here) == marks->size() ? ProcessHome::This : ProcessHome::Untold;
}

std::optional<platform::FolderId> this_home_folder() { return platform::folder_id(vmr_home()); }

void mark_own_home() {
  (void)vmr_home();
  KeptRoot& state = kept_root();
  std::lock_guard lock(state.guard);
  const std::optional<Kept>& kept = state.kept;
  if (!kept || !kept->directory) return;
  (void)platform::mark_folder(kept->real,
                              platform::FolderId{static_cast<std::uint64_t>(kept->dev),
                                                 static_cast<std::uint64_t>(kept->ino)});
}

namespace {

// Why the folder `relative` of `root` (at `folder`) cannot be had: a link
// that stands in its place or on its way (ELOOP, `link` naming it), or what
// kept it from being made; nothing when it stands, or need not.
std::error_code look_at(const fs::path& root, const fs::path& folder, std::string_view relative,
                        Missing missing, fs::path& link) {
  // One look where the folder is a single name and stands there (or
  // something else does, which is the caller's to find).
  struct stat st;
  if (relative.find('/') == std::string_view::npos && ::lstat(folder.c_str(), &st) == 0 &&
      !S_ISLNK(st.st_mode)) {
    return {};
  }
  std::error_code failed = no_link_below(root, relative, &link);
  if (failed == std::errc::no_such_file_or_directory && missing == Missing::Make) {
    failed = create_folders_below(root, relative, &link);
  }
  // Only a link stops a look that makes nothing: the rest is its caller's.
  if (missing == Missing::Leave && failed != std::errc::too_many_symbolic_link_levels) return {};
  return failed;
}

bool linked(const std::error_code& failed) {
  return failed == std::errc::too_many_symbolic_link_levels;
}

// A folder of the home root as the program's own helpers give it: what
// cannot be had ends the process, naming the link that stands in its way,
// or `what` could not be made and why.
fs::path fixed_folder(const char* relative, std::string_view what,
                      Missing missing = Missing::Make) {
  const fs::path root = vmr_home();
  fs::path folder = root / relative;
  fs::path link;
  const std::error_code failed = look_at(root, folder, relative, missing, link);
  if (!failed) return folder;
  if (linked(failed)) fatal(fmt::format("Refusing the {}: {}", what, link_refusal(link)));
  fatal_create(fmt::format("Failed to create {}", what), folder, failed);
}

}  // namespace

Result<fs::path> home_folder(std::string_view relative, Missing missing) {
  const fs::path root = vmr_home();
  fs::path folder = root / relative;
  fs::path link;
  std::error_code failed = look_at(root, folder, relative, missing, link);
  if (linked(failed)) return fail(link_refusal(link));
  // What is made stands as a folder at the end, as create_folders has it.
  struct stat st;
  if (!failed && missing == Missing::Make &&
      (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    failed = std::make_error_code(std::errc::not_a_directory);
  }
  if (!failed) return folder;
  return fail(folder.native() + ": " + failed.message());
}

fs::path tamselery_dir() { return fixed_folder("tamselery", "tamselery directory"); }

fs::path psyche_dir() { return fixed_folder("psyches/tracked", "psyche directory"); }

fs::path status_dir() { return fixed_folder("status", "status directory"); }

fs::path bin_dir() { return fixed_folder("bin", "bin dir"); }

fs::path pulse_dir() { return fixed_folder("pulses", "pulse directory"); }

fs::path logs_dir() { return fixed_folder("logs", "logs directory", Missing::Leave); }

}  // namespace tamsel
