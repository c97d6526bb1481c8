#include "common/messaging/orphan_repair.hpp"

#include <system_error>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/perch_removal.hpp"
#include "common/perch/perch_path.hpp"

namespace tamsel {

namespace fs = std::filesystem;

bool hosts_nested_perches(const fs::path& dir) {
  // A link in place of `nested` or of a perch in it counts, never entered:
  // what a link names is not known, so it is kept.
  const fs::path nested = dir / "nested";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(nested, ec);
  if (fs::is_symlink(st)) return true;
  if (!fs::is_directory(st)) return false;
  bool hosts = false;
  for_each_dir_entry(nested, [&](const fs::directory_entry& entry) {
    std::error_code kind;
    const fs::file_status its = entry.symlink_status(kind);
    if (fs::is_symlink(its) || fs::is_directory(its)) hosts = true;
  });
  return hosts;
}

OrphanRepair orphan_repair_of(const fs::path& dir) {
  using Kind = OrphanRepair::Kind;
  const std::string name = dir.filename().native();
  if (name.empty() || name == "nested") return {};
  // Nothing in a folder that does not read can be seen, its info.json least of all.
  if (is_real_directory(dir) && !folder_reads(dir)) return {Kind::Unreadable, {}};
  if (exists_no_follow(info_file_at(dir))) return {};
  if (dir.parent_path().filename() == "nested") return {Kind::SoftStop, {}};
  if (hosts_nested_perches(dir)) return {};
  if (!is_real_directory(dir)) return {Kind::Remove, {}};
  const HeldMessages held = held_in_perch_tree(dir);
  return {held.any() ? Kind::Keep : Kind::Remove, held};
}

}  // namespace tamsel
