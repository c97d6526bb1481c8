/*
 * Walks the home store and supports repairs. subdirectories opens a folder with O_NOFOLLOW and
 * sorts its entries by their own type, so links are collected apart and never entered.
 * perch_directories applies it to the perch root and then to each perch's `nested` folder. The
 * other helpers name a perch's owner, check that a path is reached through real folders, print a
 * repair line, and rename a database with its companions.
 */
#include "tamsel/doctor/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/files.hpp"
#include "base/dir_listing.hpp"
#include "common/perch/home.hpp"
#include "base/utf8.hpp"
#include "tamsel/doctor/report.hpp"

namespace tamsel {

namespace fs = std::filesystem;

std::optional<std::vector<fs::path>> subdirectories(const fs::path& dir,
                                                    std::vector<fs::path>* links) {
  // Opened without following a link in its place, and listed by what its
  // entries are themselves.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW makes open fail on a link. lstat then tells a link, which is recorded, from any
  // other failure, which only gives nothing.
  if (fd < 0) {
    struct stat st;
    if (links && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) links->push_back(dir);
    return std::nullopt;
  }
  DIR* listing = ::fdopendir(fd);
  // If fdopendir fails, the descriptor still belongs to this code and is closed here. On success,
  // closedir closes it.
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<fs::path> dirs;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some filesystems leave d_type unset. The entry is then stat-ed relative to the open listing
    // without following links. An entry that cannot be stat-ed is skipped, and anything that is
    // neither a link nor a directory is dropped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      if (links) links->push_back(dir / name);
    } else if (type == DT_DIR) {
      dirs.push_back(dir / name);
    }
  }
  ::closedir(listing);
  return dirs;
}

std::optional<std::vector<fs::path>> perch_directories(std::vector<fs::path>* links) {
  auto top = subdirectories(tamselery_dir(), links);
  if (!top) return std::nullopt;
  std::vector<fs::path> dirs;
  dirs.reserve(top->size());
  for (auto& dir : *top) {
    // A perch without a readable `nested` folder adds only itself. Example: root holding a/ (with
    // nested/x) and b/ gives a, a/nested/x, b.
    auto nested = subdirectories(dir / "nested", links);
    dirs.push_back(std::move(dir));
    if (nested) dirs.insert(dirs.end(), nested->begin(), nested->end());
  }
  return dirs;
}

std::string display_name(const fs::path& path) {
  return utf8::to_valid_lossy(path.filename().native());
}

std::string owner_self_id(const fs::path& dir) {
  std::string name = display_name(dir);
  // "-psyche" is 7 bytes, so "ada-psyche" gives "ada".
  if (name.ends_with("-psyche")) return name.substr(0, name.size() - 7);
  const fs::path parent = dir.parent_path();
  // For root/ada/nested/w this gives "ada", but only when that name is valid UTF-8. Otherwise the
  // lossy name of `dir` is returned.
  if (parent.filename() == "nested") {
    const std::string self = parent.parent_path().filename().native();
    if (utf8::is_valid(self)) return self;
  }
  return name;
}

bool reached_without_links(const fs::path& root, const fs::path& target) {
  const fs::path parent = target.parent_path();
  auto rel = parent.lexically_relative(root);
  // lexically_relative gives an empty path for unrelated paths and a leading ".." for paths
  // outside `root`. A target directly under `root` gives ".", which the loop skips.
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = root;
  for (const auto& part : rel) {
    if (part == ".") continue;
    if (part == "..") return false;
    at /= part;
    if (!is_real_directory(at)) return false;
  }
  // A target with a trailing slash (no filename), ".", or ".." is refused even when all of its
  // folders pass.
  return target.has_filename() && target.filename() != ".." && target.filename() != ".";
}

void announce_repair(std::string_view message) {
  const std::string shown = printable(message);
  // The message is passed through printable before it reaches the terminal, so only its printable
  // form is written.
  std::fprintf(stderr, "\x1b[36m\xe2\x9c\x96 %s\x1b[0m\n", shown.c_str());
  std::fflush(stderr);
}

Result<std::string> move_database_aside(const fs::path& db) {
  auto name = move_aside(db, "corrupt", {"-wal"});
  if (!name) return fail(name.error().message());
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = db.parent_path() / (db.filename().native() + suffix);
    if (!exists_no_follow(companion)) continue;
    std::error_code companion_ec;
    // Companion renames report no error: the result is the database's new name whether or not they
    // moved.
    fs::rename(companion, db.parent_path() / (*name + suffix), companion_ec);
  }
  return std::move(*name);
}

}  // namespace tamsel
