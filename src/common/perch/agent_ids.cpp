/*
 * Reads, writes and updates the project roster. read_from turns the file into an AgentIdsFile
 * leniently, with read_ids filling missing times from the file's modification time. write_to
 * always emits version 2 through atomic_write_string. bump chains the two under the roster's
 * FileLock, so each update reads the file afresh while holding the lock.
 */
#include "common/perch/agent_ids.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/perch/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "platform/file_times.hpp"

namespace tamsel::agent_ids {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The modification time at whole seconds, the epoch when it lies before it.
std::string backfill_time(const platform::FileTime& modified) {
  // floor rounds toward minus infinity, so a time half a second before the epoch gives -1, which
  // the clamp below turns into 0.
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(modified.time_since_epoch()).count();
  return format_iso_utc(seconds < 0 ? 0 : seconds);
}

// A bare string (version 1) takes the backfill time. An object needs a non-empty string "id", and
// a missing or empty "last_active" also takes the backfill time. Every other element is dropped,
// and repeated ids are kept as they appear.
std::vector<AgentEntry> read_ids(const Json& ids, const std::string& backfill) {
  std::vector<AgentEntry> out;
  for (const auto& element : ids) {
    if (element.is_string()) {
      out.push_back({element.get<std::string>(), backfill});
      continue;
    }
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      continue;
    }
    const auto time = element.find("last_active");
    const bool has_time =
        time != element.end() && time->is_string() && !time->get_ref<const std::string&>().empty();
    out.push_back({id->get<std::string>(), has_time ? time->get<std::string>() : backfill});
  }
  return out;
}

}  // namespace

AgentIdsFile read_from(const fs::path& path) {
  const auto times = platform::file_times(path);
  // A file whose times cannot be read returns the default roster, which is version 2, the same as
  // a missing file.
  if (!times) return {};
  auto text = read_text_file(path);
  if (!text) return {};
  // Read as plain JSON: a key given twice (a hand edit, a merge) is no reason
  // to take the roster for empty and have the next bump drop its entries.
  auto doc = json::parse(*text, json::RepeatedKeys::last_wins);
  if (!doc) {
    fmt::print(stderr, "[agent_ids] malformed JSON at {}: {} \u2014 treating as empty\n",
               path.string(), doc.error().message);
    return {};
  }
  // Starts at 1 so that a file without "version" reads as version 1. A document that is valid JSON
  // but no object also yields this empty version-1 roster.
  AgentIdsFile roster{.version = 1, .ids = {}, .last_used = {}};
  if (!doc->is_object()) return roster;
  if (const auto v = doc->find("version"); v != doc->end()) {
    // A non-negative integer, taken as 32 bits.
    if (const auto n = json::to_u64(*v)) roster.version = static_cast<std::uint32_t>(*n);
  }
  if (const auto u = doc->find("last_used"); u != doc->end() && u->is_string()) {
    roster.last_used = u->get<std::string>();
  }
  if (const auto ids = doc->find("ids"); ids != doc->end() && ids->is_array()) {
    // Computed once per read and shared by every entry that lacks a time.
    roster.ids = read_ids(*ids, backfill_time(times->modified));
  }
  return roster;
}

Result<void> write_to(const fs::path& path, const AgentIdsFile& roster) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto ec = create_folders(parent)) return fail(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  }
  Json ids = Json::array();
  for (const auto& entry : roster.ids) {
    Json e = Json::object();
    e["id"] = entry.id;
    e["last_active"] = entry.last_active;
    ids.push_back(std::move(e));
  }
  Json doc = Json::object();
  // Always 2, whatever roster.version holds.
  doc["version"] = 2;
  doc["ids"] = std::move(ids);
  doc["last_used"] = roster.last_used;
  return atomic_write_string(path, json::dump_pretty(doc));
}

void bump(const fs::path& path, std::string_view id, BumpTrigger trigger) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    (void)create_folders(parent);
  }
  // Without the lock the bump still goes ahead, as it would have unlocked.
  const auto lock = FileLock::acquire(path);
  // Read only after the lock is taken, so a bump that finished meanwhile is seen and kept.
  AgentIdsFile roster = read_from(path);
  const std::string now = now_iso();
  bool found = false;
  for (auto& entry : roster.ids) {
    // Only the first matching entry is refreshed; a later duplicate keeps its old time.
    if (entry.id == id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  // A new id goes at the end, keeping file order.
  if (!found) roster.ids.push_back({std::string(id), now});
  if (trigger == BumpTrigger::Start || trigger == BumpTrigger::Revive) {
    roster.last_used = std::string(id);
  }
  roster.version = 2;
  (void)write_to(path, roster);
}

std::string now_iso() { return now_iso_utc(); }

// An unparsable text gives the same value as the epoch itself.
std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace tamsel::agent_ids
