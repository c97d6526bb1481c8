/*
 * Moves the older flat layout of the tracked root into per-agent worktrees, one commit per agent.
 * migrate_legacy first deletes a leftover .git in the root. It then scans the root's non-directory
 * entries for names ending in .log, .md or -memformat.xml whose stem is an acceptable id, and
 * collects each id once. For each id, migrate_agent keeps the flat files that are regular files,
 * attaches the agent's worktree, moves them in, adds info.json (synthesized from the perch record
 * when missing) and commits them together. Every failure is warned on standard error and skips
 * only that agent; the count returned covers the agents whose commit succeeded.
 */
#include "common/tracked/legacy_migration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/perch/atomic_write.hpp"
#include "common/claude/claude_paths.hpp"
#include "base/files.hpp"
#include "common/tracked/git.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/project_history.hpp"
#include "common/tracked/stamp.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/perch/tracked_info.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_attach.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// One flat file of the old layout: its suffix after the id, and the name it takes in the worktree.
struct LegacyFile {
  std::string_view suffix;  // after the id in the tracked root
  std::string_view target;  // name in the agent's worktree
};

// In the order they are moved and committed.
constexpr std::array<LegacyFile, 3> kLegacyFiles = {{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// Warnings are one line each on standard error and never end the migration.
void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The id a flat file name belongs to, when it is one.
std::optional<std::string> candidate_id(std::string_view name) {
  std::string_view stem;
  // For example "a1-memformat.xml" gives the stem "a1" and "a1.log" gives "a1".
  if (name.size() >= 14 && name.ends_with("-memformat.xml")) {
    stem = name.substr(0, name.size() - 14);
  } else if (name.size() >= 4 && name.ends_with(".log")) {
    stem = name.substr(0, name.size() - 4);
  } else if (name.size() >= 3 && name.ends_with(".md")) {
    stem = name.substr(0, name.size() - 3);
  } else {
    return std::nullopt;
  }
  // The stems seed, agents and projects are never taken as agent ids, nor is any stem that
  // validate_id_chars rejects.
  if (stem == "seed" || stem == "agents" || stem == "projects" || !validate_id_chars(stem)) {
    return std::nullopt;
  }
  return std::string(stem);
}

void remove_ghost_git(const fs::path& root) {
  const fs::path ghost = root / ".git";
  std::error_code ec;
  // exists_no_follow also sees a .git that is a link; remove_all then removes the link itself, not
  // what it points to.
  if (!exists_no_follow(ghost)) return;
  fs::remove_all(ghost, ec);
  if (!ec) {
    warn(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}", to_forward_slash(ghost)));
  } else {
    warn(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)",
                     to_forward_slash(ghost), ec.message()));
  }
}

// The (flat path, worktree name) pairs of `id` that can be moved.
std::vector<std::pair<fs::path, std::string>> moves_for(const fs::path& root,
                                                        const std::string& id) {
  std::vector<std::pair<fs::path, std::string>> moves;
  for (const auto& file : kLegacyFiles) {
    const fs::path flat = root / (id + std::string(file.suffix));
    std::error_code ec;
    // exists follows links, so a broken link is passed over without a warning. symlink_status
    // below looks at the entry itself, so a link to a real file is refused with a warning.
    if (!fs::exists(flat, ec)) continue;
    const auto status = fs::symlink_status(flat, ec);
    if (ec) {
      warn(fmt::format("WARNING: cannot stat legacy file {}: {}", flat.string(), ec.message()));
    } else if (fs::is_symlink(status)) {
      warn(fmt::format("WARNING: skipping symlinked legacy file {}", flat.string()));
    } else if (!fs::is_regular_file(status)) {
      warn(fmt::format("WARNING: skipping non-regular legacy file {}", flat.string()));
    } else {
      moves.emplace_back(flat, std::string(file.target));
    }
  }
  return moves;
}

// Moves one flat file; true when its content is in the worktree.
bool move_into(const fs::path& flat, const fs::path& dest) {
  std::error_code ec;
  // Rename first. When it fails, copy over whatever is already at dest, then delete the flat file.
  fs::rename(flat, dest, ec);
  if (!ec) return true;
  fs::copy_file(flat, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})",
                     flat.string(), ec.message()));
    return false;
  }
  fs::remove(flat, ec);
  // A failed delete still returns true because the content is in the worktree. The flat file stays
  // in the root, where a later scan finds it again.
  if (ec) {
    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", flat.string(),
                     dest.string(), ec.message()));
  }
  return true;
}

bool migrate_agent(const fs::path& root, const std::string& id, bool orphan_recovery) {
  const auto moves = moves_for(root, id);
  // With nothing movable, no worktree is attached and the agent is not counted.
  if (moves.empty()) return false;
  auto worktree = attach_agent_worktree(id);
  if (!worktree) {
    warn(
        fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this "
                    "agent)",
                    id, worktree.error().display()));
    return false;
  }
  std::vector<std::string> files;
  for (const auto& [flat, name] : moves) {
    // A file that fails to move is left out of the commit; the others are still committed.
    if (move_into(flat, *worktree / name)) files.push_back(name);
  }
  if (files.empty()) return false;
  std::error_code ec;
  // synthesize_tracked_info runs first for its write. When it writes nothing because the file
  // already exists, the exists check still adds info.json.
  if (synthesize_tracked_info(id) || fs::exists(*worktree / "info.json", ec)) {
    files.emplace_back("info.json");
  }
  // For id "a1" with orphan recovery this gives "migrate: a1 — import legacy flat layout (orphan
  // recovery)".
  const std::string subject = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                          orphan_recovery ? " (orphan recovery)" : "");
  auto again = attach_agent_worktree(id);
  // A failed second attach becomes the commit's error, so it takes the same warning path as a
  // failed commit.
  Tracked<void> committed =
      again ? commit_in_worktree(*again, files, subject, TrailerScope::Agent, kGitSetupTimeout)
            : Tracked<void>(std::unexpected(again.error()));
  if (!committed) {
    warn(fmt::format(
        "WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
        committed.error().display()));
    // The files stay moved on disk; false keeps this agent out of the count.
    return false;
  }
  return true;
}

// The perch record's modification time, else now, as UTC text.
std::string perch_time(const std::optional<fs::path>& perch_info) {
  struct stat st {};
  // The record's mtime is used when the path is known and stat succeeds; otherwise the current
  // time.
  if (perch_info && ::stat(perch_info->c_str(), &st) == 0) return format_iso_utc(st.st_mtime);
  return now_iso_utc();
}

std::vector<ProjectHistoryEntry> converted_history(std::string_view id, const std::string& t) {
  std::vector<ProjectHistoryEntry> out;
  const auto doc = read_perch_record(id);
  // A missing record, or one that is not an object or has no project_history array, gives an empty
  // history.
  if (!doc || !doc->is_object()) return out;
  const auto it = doc->find("project_history");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) {
      // A bare string becomes an entry with that name, an empty second field and `t` for both
      // times. An object that from_json cannot read is dropped, and other element kinds are
      // ignored.
      out.push_back({element.get<std::string>(), "", t, t});
    } else if (element.is_object()) {
      if (auto entry = ProjectHistoryEntry::from_json(element)) out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace

bool synthesize_tracked_info(std::string_view id) {
  auto target = tracked_agent_info_path(id);
  // False without writing when the target path cannot be derived, or when something (even a link)
  // is already there.
  if (!target) return false;
  std::error_code ec;
  if (exists_no_follow(*target)) return false;
  const auto parsed = AgentId::parse_name(id);
  // An id that does not parse, or a perch path that cannot be built, leaves perch_info empty, so
  // the times fall back to now.
  auto perch = parsed ? info_file(*parsed) : std::unexpected(parsed.error());
  const std::optional<fs::path> perch_info = perch ? std::optional<fs::path>(*perch) : std::nullopt;
  const std::string t = perch_time(perch_info);
  TrackedAgentInfo info;
  info.agent_id = std::string(id);
  info.last_started = t;
  info.last_machine_name = hostname();
  // The one machine-history entry is this host, first and last seen at `t`.
  info.machine_history = {{info.last_machine_name, t, t}};
  info.project_history = converted_history(id, t);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.front().name;
  return atomic_write_string(*target, info.serialize()).has_value();
}

Tracked<std::size_t> migrate_legacy(bool orphan_recovery) {
  const fs::path root = psyche_dir();
  std::error_code ec;
  (void)fs::symlink_status(root, ec);
  // A root that cannot be stat'ed (for instance one that does not exist) means nothing to migrate:
  // 0, not an error.
  if (ec) return 0;
  remove_ghost_git(root);

  fs::directory_iterator it(root, ec);
  // A root that exists but cannot be listed is reported as an I/O error.
  if (ec) return std::unexpected(TrackedError::io_error(ec));
  std::set<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan; the ids gathered so far are still migrated.
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    // symlink_status does not follow links, so a link with a flat-file name still yields an id,
    // and moves_for then refuses it.
    if (entry_ec || fs::is_directory(status)) continue;
    const std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    // The set merges duplicates ("a1.log" and "a1.md" give one id) and migrates the ids in sorted
    // order.
    if (auto id = candidate_id(name)) ids.insert(std::move(*id));
  }
  std::size_t count = 0;
  for (const auto& id : ids) {
    if (migrate_agent(root, id, orphan_recovery)) ++count;
  }
  if (count > 0) warn(fmt::format("migrated {} agents to forked layout", count));
  return count;
}

}  // namespace tamsel
