#include "common/messaging/worker_sweep.hpp"

#include <filesystem>
#include <string>

#include "base/dir_listing.hpp"
#include "base/utf8.hpp"
#include "common/messaging/perch_removal.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// True when this call removed the directory (another sweeper may have been
// first; that removal is not ours to count).
bool remove_worker(const fs::path& dir) {
  return remove_perch(dir).outcome == PerchRemoval::Outcome::Removed;
}

// A removable worker perch of this Self: a real directory whose name begins
// with the prefix, offline by `online`, past the grace window.
template <class Online>
bool orphaned(const fs::directory_entry& entry, std::string_view prefix, Online online) {
  std::error_code ec;
  if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
  std::string name = entry.path().filename().string();
  if (!utf8::is_valid(name) || !name.starts_with(prefix) || !is_worker_perch(name)) return false;
  return !online(entry.path(), name) && safe_to_remove(entry.path());
}

}  // namespace

std::size_t sweep_own_orphaned_workers(std::string_view self_id) {
  if (!validate_id_chars(self_id)) return 0;
  const std::string prefix = std::string(self_id) + "-w";
  std::size_t removed = 0;

  const fs::path own = tamselery_dir() / std::string(self_id);
  const fs::path nested = own / "nested";
  if (is_real_directory(own) && is_real_directory(nested)) {
    for_each_dir_entry(nested, [&](const fs::directory_entry& entry) {
      auto online = [](const fs::path& path, const std::string&) {
        return is_perch_online_at(path);
      };
      if (is_worker_perch_path(entry.path()) && orphaned(entry, prefix, online) &&
          remove_worker(entry.path())) {
        ++removed;
      }
    });
  }

  for_each_dir_entry(tamselery_dir(), [&](const fs::directory_entry& entry) {
    auto online = [](const fs::path&, const std::string& name) { return is_perch_online(name); };
    if (orphaned(entry, prefix, online) && remove_worker(entry.path())) ++removed;
  });
  return removed;
}

}  // namespace tamsel
