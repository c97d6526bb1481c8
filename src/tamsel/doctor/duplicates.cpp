#include "tamsel/doctor/duplicates.hpp"

#include <map>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/held_messages.hpp"
#include "common/messaging/orphan_repair.hpp"
#include "common/messaging/perch_removal.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/utf8.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

struct Copies {
  std::optional<fs::path> flat;  // the first flat copy
  bool nested = false;
};

constexpr std::string_view kBase = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

// Records `dir` when its name is valid UTF-8 and it holds info.json.
void collect(std::map<std::string, Copies>& ids, const fs::path& dir, bool nested) {
  std::string name = dir.filename().native();
  if (!utf8::is_valid(name) || !exists_no_follow(info_file_at(dir))) return;
  Copies& copies = ids[std::move(name)];
  if (nested) {
    copies.nested = true;
  } else if (!copies.flat) {
    copies.flat = dir;
  }
}

// A dead flat copy that holds messages stays for whoever takes them.
std::string kept_suffix(const HeldMessages& held) {
  return " (pid dead but holds " + held.describe() + " \u2014 kept for its agent)";
}

// What the copy holds; a link put in its place since it was listed holds
// nothing of its own (a removal takes the link alone).
HeldMessages held_by(const fs::path& flat) {
  return is_real_directory(flat) ? held_messages(flat) : HeldMessages{};
}

std::string fixed_suffix(const fs::path& flat) {
  if (hosts_nested_perches(flat)) {
    return " (pid dead but flat path hosts non-empty nested/ \u2014 refused hard delete to "
           "preserve children)";
  }
  if (!reached_without_links(tamselery_dir(), flat)) return {};
  const PerchRemoval removal = remove_perch(flat);  // a link itself goes, never what it points to
  if (removal.outcome == PerchRemoval::Outcome::Kept) return kept_suffix(removal.held);
  if (removal.outcome == PerchRemoval::Outcome::Failed) {
    return " (pid dead \u2014 not removed: " + removal.reason + ")";
  }
  return " (auto-cleaned)";
}

}  // namespace

DiagRows check_flat_nested_duplicates(bool fix) {
  std::map<std::string, Copies> ids;
  for (const fs::path& dir : subdirectories(tamselery_dir()).value_or(std::vector<fs::path>{})) {
    collect(ids, dir, false);
    for (const fs::path& child : subdirectories(dir / "nested").value_or(std::vector<fs::path>{})) {
      collect(ids, child, true);
    }
  }
  DiagRows rows;
  for (const auto& [id, copies] : ids) {
    if (!copies.nested || !copies.flat) continue;
    std::string detail(kBase);
    const bool online = is_perch_online_at(*copies.flat);
    if (!fix && !online) {
      const HeldMessages held = held_by(*copies.flat);
      detail += held.any() ? kept_suffix(held) : " (pid dead \u2014 pass --fix to auto-clean)";
    } else if (!fix) {
      detail += " (pid alive \u2014 manual cleanup pending death)";
    } else if (!online) {
      detail += fixed_suffix(*copies.flat);
    }
    rows.push_back({"perch:" + id, DiagStatus::Warn, std::move(detail)});
  }
  if (rows.empty()) {
    rows.push_back({"duplicate perches", DiagStatus::Pass, "no flat+nested duplicates detected"});
  }
  return rows;
}

}  // namespace tamsel
