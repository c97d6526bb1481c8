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

// Something is at the path, whatever its kind.
bool something_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The root as the kernel reaches it. The links above it and in its place
// are the user's own layout (a /home that links to /var/home, a home
// folder moved elsewhere): they are followed once here, so that a path
// beneath the root meets no link but one planted inside the store, which
// every opener there refuses. A process resolves its root once: the answer
// is kept for the same written root while it still names the same folder
// (`found`, which the caller has just looked at). A root that does not
// resolve is used as it is written.
fs::path resolved(const fs::path& root, const struct stat& found) {
  struct Kept {
    std::string written;
    dev_t dev;
    ino_t ino;
    fs::path real;
  };
  static std::mutex guard;
  static std::optional<Kept> kept;
  std::lock_guard lock(guard);
  if (kept && kept->written == root.native() && kept->dev == found.st_dev &&
      kept->ino == found.st_ino) {
    return kept->real;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr),
                                                          &std::free);
  if (!real) return root;
  kept = Kept{root.native(), found.st_dev, found.st_ino, fs::path(real.get())};
  // The first root resolved is the one this process uses: it marks it for
  // whoever asks which home it uses (process_home).
  if (S_ISDIR(found.st_mode)) {
    (void)platform::mark_folder(kept->real,
                                platform::FolderId{static_cast<std::uint64_t>(found.st_dev),
                                                   static_cast<std::uint64_t>(found.st_ino)});
  }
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

fs::path fixed_folder(fs::path path, std::string_view message) {
  if (!something_at(path)) {
    if (auto ec = create_folders(path)) fatal_create(message, path, ec);
  }
  return path;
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
    if (auto ec = create_folders(root.path)) {
      fatal_create(root.from_vmr_home ? "Failed to create VMR_HOME directory"
                                      : "Failed to create vmr home directory",
                   root.path, ec);
    }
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

fs::path tamselery_dir() {
  return fixed_folder(vmr_home() / "tamselery", "Failed to create tamselery directory");
}

fs::path psyche_dir() {
  return fixed_folder(vmr_home() / "psyches" / "tracked", "Failed to create psyche directory");
}

fs::path status_dir() {
  return fixed_folder(vmr_home() / "status", "Failed to create status directory");
}

fs::path bin_dir() { return fixed_folder(vmr_home() / "bin", "Failed to create bin dir"); }

fs::path pulse_dir() {
  return fixed_folder(vmr_home() / "pulses", "Failed to create pulse directory");
}

fs::path logs_dir() { return vmr_home() / "logs"; }

}  // namespace tamsel
