#include "tamsel/doctor/tree.hpp"

#include <sqlite3.h>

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
  // A link in place of the folder itself is not listed either.
  std::error_code ec;
  const fs::file_status self = fs::symlink_status(dir, ec);
  if (fs::is_symlink(self)) {
    if (links) links->push_back(dir);
    return std::nullopt;
  }
  if (!fs::is_directory(self)) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> dirs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    const fs::file_status st = it->symlink_status(kind);
    if (kind) continue;
    if (fs::is_symlink(st)) {
      if (links) links->push_back(it->path());
    } else if (fs::is_directory(st)) {
      dirs.push_back(it->path());
    }
  }
  return dirs;
}

std::optional<std::vector<fs::path>> perch_directories(std::vector<fs::path>* links) {
  auto top = subdirectories(tamselery_dir(), links);
  if (!top) return std::nullopt;
  std::vector<fs::path> dirs;
  dirs.reserve(top->size());
  for (auto& dir : *top) {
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
  if (name.ends_with("-psyche")) return name.substr(0, name.size() - 7);
  const fs::path parent = dir.parent_path();
  if (parent.filename() == "nested") {
    const std::string self = parent.parent_path().filename().native();
    if (utf8::is_valid(self)) return self;
  }
  return name;
}

bool reached_without_links(const fs::path& root, const fs::path& target) {
  const fs::path parent = target.parent_path();
  auto rel = parent.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = root;
  for (const auto& part : rel) {
    if (part == ".") continue;
    if (part == "..") return false;
    at /= part;
    if (!is_real_directory(at)) return false;
  }
  return target.has_filename() && target.filename() != ".." && target.filename() != ".";
}

void announce_repair(std::string_view message) {
  const std::string shown = printable(message);
  std::fprintf(stderr, "\x1b[36m\xe2\x9c\x96 %s\x1b[0m\n", shown.c_str());
  std::fflush(stderr);
}

bool is_unreadable_database(const sqlite::DbError& error) {
  return error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT;
}

Result<std::string> move_database_aside(const fs::path& db) {
  auto name = move_aside(db, "corrupt", {"-wal"});
  if (!name) return fail(name.error().message());
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = db.parent_path() / (db.filename().native() + suffix);
    if (!exists_no_follow(companion)) continue;
    std::error_code companion_ec;
    fs::rename(companion, db.parent_path() / (*name + suffix), companion_ec);
  }
  return std::move(*name);
}

}  // namespace tamsel
