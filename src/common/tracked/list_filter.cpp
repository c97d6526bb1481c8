#include "common/tracked/list_filter.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/perch/ancestry.hpp"
#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/orphan_grace.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "common/perch/project_history.hpp"
#include "common/messaging/orphan_repair.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

// Flat directories first, then each one's nested directories, then sorted
// by name byte for byte; the stable sort keeps a flat one before a nested
// one of the same name. Links are passed over, a `nested` link too: the
// listing removes stale markers and makes spools, never in a folder
// elsewhere.
std::vector<fs::path> perch_dirs() {
  std::vector<fs::path> dirs;
  for_each_dir_entry(tamselery_dir(), [&](const fs::directory_entry& entry) {
    if (is_real_directory(entry.path())) dirs.push_back(entry.path());
  });
  const std::size_t flat = dirs.size();
  for (std::size_t i = 0; i < flat; ++i) {
    if (!is_real_directory(dirs[i] / "nested")) continue;
    for_each_dir_entry(dirs[i] / "nested", [&](const fs::directory_entry& entry) {
      if (is_real_directory(entry.path())) dirs.push_back(entry.path());
    });
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return dirs;
}

// The name two levels above a nested perch's path: its Self's directory.
std::optional<std::string> grandparent_name(const fs::path& path) {
  std::string name = path.parent_path().parent_path().filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  return name;
}

// The Self whose psyche wrapper would own a directory without a record.
std::string owning_self(const std::string& id, const fs::path& dir) {
  if (id.ends_with(kPsycheSuffix)) return id.substr(0, id.size() - kPsycheSuffix.size());
  if (is_nested_perch(dir)) {
    if (auto parent = grandparent_name(dir)) return *parent;
  }
  return id;
}

// Alive without a numeric pid (a busy marker, no readable record), while the
// pid lives, or while the owning Claude Code process does. A psyche's perch
// between two polls of its wrapper names no listening process: it is alive
// while its listener or its wrapper lives, and a wrapper that was killed
// leaves it dead.
bool perch_alive(const fs::path& dir) {
  if (listener_alive(dir)) return true;
  const std::string id = utf8::to_valid_lossy(dir.filename().string());
  if (id.ends_with(kPsycheSuffix)) return is_wrapper_alive(owning_self(id, dir));
  return perch_served(dir);
}

bool record_parses(const fs::path& dir) { return read_info_json(info_file_at(dir)).has_value(); }

bool counts_as_orphan(const std::string& id, const fs::path& dir) {
  if (is_wrapper_alive(owning_self(id, dir))) return false;
  return past_orphan_grace(dir);
}

bool kept_by_project(const std::string& id, const fs::path& dir,
                     const std::vector<std::string>& here) {
  if (here.empty()) return true;
  if (perch_has_any_repo_history(id, here)) return true;
  if (!is_nested_perch(dir)) return false;
  auto parent = grandparent_name(dir);
  return parent && perch_has_any_repo_history(*parent, here);
}

PerchRow make_row(std::string id, const fs::path& dir, bool online, std::string_view note) {
  PerchRow row;
  row.id = std::move(id);
  if (auto text = read_file_bytes(info_file_at(dir))) {
    row.info_dump = std::string(utf8::trim(utf8::to_valid_lossy(*text)));
  }
  row.note = std::string(note);
  row.path = dir;
  if (auto pending = pending_count_at(dir); pending && *pending > 0) {
    row.pending = static_cast<std::uint64_t>(*pending);
  }
  row.online = online;
  return row;
}

}  // namespace

ListMode list_mode_from_flags(bool all, bool offline) {
  if (all) return ListMode::All;
  if (offline) return ListMode::Offline;
  return ListMode::Default;
}

namespace {

bool shows_online(ListMode mode) { return mode != ListMode::Offline; }   // Default and All
bool shows_offline(ListMode mode) { return mode != ListMode::Default; }  // All and Offline

}  // namespace

bool is_nested_perch(const fs::path& path) {
  return path.has_parent_path() && path.parent_path().filename() == "nested";
}

PerchListing collect(ListMode mode, const std::vector<std::string>& here) {
  PerchListing listing;
  for (const fs::path& dir : perch_dirs()) {
    std::string id = utf8::to_valid_lossy(dir.filename().string());
    if (exists_no_follow(ready_file_at(dir)) && exists_no_follow(info_file_at(dir))) {
      if (perch_alive(dir)) {
        ++listing.online_count;
        if (shows_online(mode) && kept_by_project(id, dir, here)) {
          listing.online_rows.push_back(make_row(std::move(id), dir, true, ""));
        }
        continue;
      }
      // A psyche's ready file belongs to its wrapper, which may be about to
      // start (live start writes its pid file last).
      std::error_code ec;
      if (!id.ends_with(kPsycheSuffix)) fs::remove(ready_file_at(dir), ec);
      if (shows_offline(mode) && kept_by_project(id, dir, here)) {
        listing.offline_rows.push_back(make_row(std::move(id), dir, false, kStaleNote));
      }
    } else if (record_parses(dir)) {
      if (shows_offline(mode) && kept_by_project(id, dir, here)) {
        listing.offline_rows.push_back(make_row(std::move(id), dir, false, ""));
      }
    } else if (counts_as_orphan(id, dir)) {
      ++listing.orphan_count;
      if (orphan_repair_of(dir).kind != OrphanRepair::Kind::Remove) ++listing.orphans_kept;
    }
  }
  return listing;
}

GroupedPerches group_by_parent(std::vector<PerchRow> rows) {
  GroupedPerches grouped;
  std::vector<PerchRow> nested;
  std::unordered_map<std::string, std::size_t> by_id;
  for (PerchRow& row : rows) {
    if (is_nested_perch(row.path)) {
      nested.push_back(std::move(row));
      continue;
    }
    by_id[row.id] = grouped.groups.size();
    grouped.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (PerchRow& row : nested) {
    auto parent = grandparent_name(row.path);
    auto it = parent ? by_id.find(*parent) : by_id.end();
    if (it == by_id.end()) {
      grouped.orphans.push_back(std::move(row));
    } else {
      grouped.groups[it->second].children.push_back(std::move(row));
    }
  }
  return grouped;
}

}  // namespace tamsel
