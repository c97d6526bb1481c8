/*
 * Reports what dead processes leave in the perch tree and, with fix, repairs it. check_perch_links
 * turns each link that perch_directories collects into a Fail row. check_stale_perches judges
 * every perch that has a ready file and, with fix, deletes that file. check_orphan_dirs asks
 * orphan_repair_of about each directory and skips those that a live wrapper or the grace period
 * protect. The rest go to orphan_row, or with fix to clean_orphan. Each repair first checks that
 * its target is reached from the tamselery directory without a link; when it is not, the row stays
 * Warn and ends in kThroughLink.
 */
#include "tamsel/doctor/perches.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/held_messages.hpp"
#include "common/messaging/orphan_repair.hpp"
#include "common/messaging/perch_removal.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/orphan_grace.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "platform/file_times.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Appended to a row's detail when a repair is refused because its path passes through a link; such
// a row stays Warn and nothing is touched.
constexpr std::string_view kThroughLink = " -- not repaired: reached through a link";

// Younger than the orphan grace by its own modification time.
bool within_grace(const fs::path& dir) { return !past_orphan_grace(dir); }

// Shared by an unfixed Keep and by a removal that comes back Kept, so the two read alike.
std::string kept_detail(const HeldMessages& held) {
  return fmt::format("orphan top-level dir holding {} (kept for its agent)", held.describe());
}

// A folder that does not read is not known to hold nothing: it is left as
// it is, with or without --fix.
DiagResult unreadable_row(const fs::path& dir, const std::string& name) {
  // The kind is chosen by the parent folder's name: <self>/nested/<id> reads "nested perch", and
  // anything else reads "top-level dir".
  return {"perch:" + name, DiagStatus::Warn,
          fmt::format("{} that does not read (kept: it may hold a record or messages)",
                      dir.parent_path().filename() == "nested" ? "nested perch" : "top-level dir")};
}

// The row of an orphan that --fix was not asked for.
DiagResult orphan_row(const fs::path& dir, const std::string& name, const OrphanRepair& repair) {
  const std::string row = "perch:" + name;
  // Remove and None share the top-level message below; None never arrives here, because
  // check_orphan_dirs skips it.
  switch (repair.kind) {
    case OrphanRepair::Kind::Unreadable:
      return unreadable_row(dir, name);
    case OrphanRepair::Kind::Keep:
      return {row, DiagStatus::Warn, kept_detail(repair.held)};
    case OrphanRepair::Kind::SoftStop:
      return {row, DiagStatus::Warn, "orphan nested perch (pass --fix to GC)"};
    case OrphanRepair::Kind::Remove:
    case OrphanRepair::Kind::None:
      break;
  }
  return {row, DiagStatus::Warn, "orphan top-level dir (pass --fix to GC)"};
}

DiagResult clean_orphan(const fs::path& dir, const std::string& name, const OrphanRepair& repair) {
  const std::string row = "perch:" + name;
  if (repair.kind == OrphanRepair::Kind::Unreadable) return unreadable_row(dir, name);
  if (repair.kind == OrphanRepair::Kind::SoftStop) {
    // The link check runs down to the ready file inside the nested perch, so a link anywhere on
    // that path refuses the soft stop.
    if (!reached_without_links(tamselery_dir(), ready_file_at(dir))) {
      return {row, DiagStatus::Warn, std::string("orphan nested perch").append(kThroughLink)};
    }
    soft_stop_perch(dir);  // its inbox stays: a repair deletes no message
    announce_repair(fmt::format("SOFT-CLEANED:{} (nested orphan \u2014 data preserved)", name));
    return {row, DiagStatus::Warn, "soft-cleaned (nested \u2014 preserved info.json/spool.db)"};
  }
  if (!reached_without_links(tamselery_dir(), dir)) {
    return {row, DiagStatus::Warn, std::string("orphan top-level dir").append(kThroughLink)};
  }
  // Removes a link itself, never what it points to; what it holds is asked
  // again while the perch is held against writers.
  const PerchRemoval removal = remove_perch(dir);
  // Removed and Gone both end as "cleaned" below; only Kept and Failed give other details.
  switch (removal.outcome) {
    case PerchRemoval::Outcome::Kept:
      // An agent that has not started yet: what was sent to it waits here.
      return {row, DiagStatus::Warn, kept_detail(removal.held)};
    case PerchRemoval::Outcome::Failed:
      return {row, DiagStatus::Warn,
              fmt::format("orphan top-level dir -- not removed: {}", removal.reason)};
    case PerchRemoval::Outcome::Removed:
    case PerchRemoval::Outcome::Gone:
      break;
  }
  announce_repair(fmt::format("CLEANED:{} (orphan top-level \u2014 dir removed)", name));
  return {row, DiagStatus::Warn, "cleaned (top-level orphan removed)"};
}

}  // namespace

DiagRows check_perch_links() {
  std::vector<fs::path> links;
  (void)perch_directories(&links);
  DiagRows rows;
  for (const fs::path& link : links) {
    // A link in place of a nested folder is named by its Self's.
    const std::string name = link.filename() == "nested"
                                 ? display_name(link.parent_path()) + "/nested"
                                 : display_name(link);
    rows.push_back({"perch:" + name, DiagStatus::Fail,
                    link_refusal(link) + " (what it names is left alone; remove the link by hand)"});
  }
  return rows;
}

DiagRows check_stale_perches(bool fix) {
  auto dirs = perch_directories();
  if (!dirs) return {{"stale perches", DiagStatus::Warn, "could not read tamselery directory"}};
  DiagRows rows;
  std::size_t active = 0;
  for (const fs::path& dir : *dirs) {
    const fs::path ready = ready_file_at(dir);
    // Only a perch with a ready file can be stale; one without it is neither counted active nor
    // reported.
    if (!exists_no_follow(ready)) continue;
    // Any one of these keeps the perch: its listener, its claude process, or the wrapper of its
    // owning Self.
    if (listener_alive(dir) || claude_alive(dir) || is_wrapper_alive(owner_self_id(dir))) {
      ++active;
      continue;
    }
    const std::string row = "perch:" + display_name(dir);
    if (!fix) {
      rows.push_back({row, DiagStatus::Warn, "stale (pid + parent_pid dead)"});
    } else if (!reached_without_links(tamselery_dir(), ready)) {
      rows.push_back(
          {row, DiagStatus::Warn, std::string("stale (pid + parent_pid dead)").append(kThroughLink)});
    } else {
      std::error_code ec;
      fs::remove(ready, ec);
      rows.push_back({row, DiagStatus::Warn, "stale -- removed ready file"});
    }
  }
  // The Pass row appears only when nothing is stale, e.g. "3 active, 0 stale".
  if (rows.empty()) {
    rows.push_back({"stale perches", DiagStatus::Pass, fmt::format("{} active, 0 stale", active)});
  }
  return rows;
}

DiagRows check_orphan_dirs(bool fix) {
  auto dirs = perch_directories();
  // Unlike the stale check, a root that cannot be listed gives no row at all.
  if (!dirs) return {};
  DiagRows rows;
  std::size_t protected_dirs = 0;
  for (const fs::path& dir : *dirs) {
    const OrphanRepair repair = orphan_repair_of(dir);
    if (repair.kind == OrphanRepair::Kind::None) continue;
    // A live owner wrapper or a young modification time protects a candidate; it is counted, not
    // reported.
    if (is_wrapper_alive(owner_self_id(dir)) || within_grace(dir)) {
      ++protected_dirs;
      continue;
    }
    const std::string name = display_name(dir);
    rows.push_back(fix ? clean_orphan(dir, name, repair) : orphan_row(dir, name, repair));
  }
  if (rows.empty()) {
    std::string detail = "no orphan perch directories detected";
    // Example: with two protected candidates the row reads "no orphan perch directories detected
    // (2 candidate(s) within grace or wrapper-protected)".
    if (protected_dirs > 0) {
      detail += fmt::format(" ({} candidate(s) within grace or wrapper-protected)", protected_dirs);
    }
    rows.push_back({"orphan dirs", DiagStatus::Pass, std::move(detail)});
  }
  return rows;
}

}  // namespace tamsel
