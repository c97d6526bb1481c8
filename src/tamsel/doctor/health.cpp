/*
 * Three doctor checks over the perch tree that only report and change nothing on disk. They cover
 * self and psyche perches that are offline, psyche perches whose parent Self has no info.json, and
 * a count of worker perches that are not online. Every finding is a Warn row. The offline check
 * returns no rows when nothing is offline, while the other two then give a single Pass row.
 */
#include "tamsel/doctor/health.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/utf8.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

DiagRows check_offline_perches() {
  DiagRows rows;
  for (const PerchEntry& entry : enumerate_perches()) {
    // Workers are passed over here, by path or by id; check_orphan_workers counts them instead.
    if (is_worker_perch_path(entry.path) || is_worker_perch(entry.id)) continue;
    std::string_view kind;
    switch (entry.info.state) {
      case PerchState::Listener:
      case PerchState::Live:
        kind = "self";
        break;
      case PerchState::Psyche:
        kind = "psyche";
        break;
      // Any other state, Working among them, is never reported as offline.
      default:
        continue;
    }
    if (is_perch_online_at(entry.path)) continue;
    rows.push_back({"perch:" + entry.id, DiagStatus::Warn,
                    fmt::format("OFFLINE {} perch (persists per D-05)", kind)});
  }
  return rows;
}

DiagRows check_orphan_psyches() {
  DiagRows rows;
  for (const PerchEntry& entry : enumerate_perches()) {
    if (!is_psyche_perch_path(entry.path)) continue;
    // A psyche perch sits at <self>/nested/<id>, so two parent_path steps reach the Self folder.
    const fs::path self = entry.path.parent_path().parent_path();
    if (exists_no_follow(info_file_at(self))) continue;
    const std::string self_name = self.filename().native();
    const std::string_view shown =
        !self_name.empty() && utf8::is_valid(self_name) ? std::string_view(self_name) : "?";
    rows.push_back({"perch:" + entry.id, DiagStatus::Warn,
                    fmt::format("orphan psyche {} under missing parent {}", entry.id, shown)});
  }
  if (rows.empty()) {
    rows.push_back(
        {"orphan psyches", DiagStatus::Pass, "all psyche perches have a present parent Self"});
  }
  return rows;
}

DiagResult check_orphan_workers() {
  std::size_t count = 0;
  // When the tamselery listing fails, nothing is counted and the row is Pass.
  auto top = subdirectories(tamselery_dir());
  if (top) {
    for (const fs::path& dir : *top) {
      // Nested workers are judged by path with is_perch_online_at; flat ones below are judged by
      // name, and a flat name that is not valid UTF-8 is skipped.
      for (const fs::path& child : subdirectories(dir / "nested").value_or(std::vector<fs::path>{})) {
        if (is_worker_perch_path(child) && !is_perch_online_at(child)) ++count;
      }
    }
    for (const fs::path& dir : *top) {
      const std::string name = dir.filename().native();
      if (utf8::is_valid(name) && is_worker_perch(name) && !is_perch_online(name)) ++count;
    }
  }
  if (count == 0) return {"orphan workers", DiagStatus::Pass, "no orphan worker perches detected"};
  return {"orphan workers", DiagStatus::Warn,
          fmt::format("{} orphan worker perches detected (cleaned at next $LIVE start or signoff)",
                      count)};
}

}  // namespace tamsel
