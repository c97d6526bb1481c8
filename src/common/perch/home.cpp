#include "common/perch/home.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/error.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Something is at the path, whatever its kind.
bool something_at(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `path` with its missing ancestors. The last folder gets `leaf_mode`
// (before the umask); a folder that exists once creation ends is success.
std::error_code create_folder(const fs::path& path, mode_t leaf_mode) {
  std::string leaf = path.native();
  while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
  std::error_code ec;
  const fs::path parent = fs::path(leaf).parent_path();
  if (!parent.empty() && !something_at(parent)) {
    fs::create_directories(parent, ec);
    if (ec && !something_at(parent)) return ec;
  }
  if (::mkdir(leaf.c_str(), leaf_mode) != 0) {
    const int err = errno;
    if (err != EEXIST || !something_at(path)) return {err, std::generic_category()};
  }
  return {};
}

[[noreturn]] void fatal_create(std::string_view message, const fs::path& path,
                               const std::error_code& ec) {
  fatal(fmt::format("{}: {}: {}", message, path.native(), ec.message()));
}

struct Root {
  fs::path path;
  bool from_vmr_home;
};

Root find_root() {
  if (auto v = usable_env("VMR_HOME")) return {fs::path(*v), true};
  if (auto v = usable_env("LOCALAPPDATA")) return {fs::path(*v) / "vmr", false};
  if (auto v = usable_env("USERPROFILE"))
    return {fs::path(*v) / "AppData" / "Local" / "vmr", false};
  if (auto v = usable_env("XDG_DATA_HOME")) return {fs::path(*v) / "vmr", false};
  if (auto v = usable_env("HOME")) return {fs::path(*v) / ".local" / "share" / "vmr", false};
  fatal(
      "LOCALAPPDATA or USERPROFILE must be set on Windows: none of VMR_HOME, LOCALAPPDATA, "
      "USERPROFILE, XDG_DATA_HOME or HOME is set to a non-empty UTF-8 value");
}

fs::path fixed_folder(fs::path path, std::string_view message) {
  if (!something_at(path)) {
    if (auto ec = create_folder(path, 0777)) fatal_create(message, path, ec);
  }
  return path;
}

}  // namespace

fs::path vmr_home() {
  Root root = find_root();
  if (!something_at(root.path)) {
    if (auto ec = create_folder(root.path, 0700)) {
      fatal_create(root.from_vmr_home ? "Failed to create VMR_HOME directory"
                                      : "Failed to create vmr home directory",
                   root.path, ec);
    }
  }
  return std::move(root.path);
}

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

}  // namespace tamsel
