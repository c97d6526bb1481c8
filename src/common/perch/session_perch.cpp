#include "common/perch/session_perch.hpp"

#include <algorithm>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text_file.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/record_lock.hpp"
#include "common/perch/types.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// How many sessions the cache remembers: one a Claude Code session that runs
// on the machine at a time, with room to spare.
constexpr std::size_t kCacheEntries = 32;

struct CacheEntry {
  std::string session;
  std::string perch;
};

std::vector<CacheEntry> read_cache() {
  std::vector<CacheEntry> entries;
  auto text = read_text_file(session_cache_path());
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty() && entries.size() < kCacheEntries) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return entries;
}

// Puts the pair first; a perch keeps one session and a session one perch.
// A failed write only loses the shortcut.
void remember(std::string_view session, const AgentId& perch) {
  if (!is_plain_session_id(session)) return;
  auto entries = read_cache();
  if (!entries.empty() && entries.front().session == session && entries.front().perch == perch) {
    return;
  }
  std::erase_if(entries, [&](const CacheEntry& e) { return e.session == session || e.perch == perch; });
  entries.insert(entries.begin(), {std::string(session), std::string(perch)});
  if (entries.size() > kCacheEntries) entries.resize(kCacheEntries);
  std::string text;
  for (const auto& e : entries) text += e.session + '\t' + e.perch + '\n';
  (void)atomic_write_string(session_cache_path(), text);
}

bool is_self_candidate(std::string_view id, const InfoJson& info) {
  const auto state = info.state;
  if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) {
    return false;
  }
  return !nests_under_parent(classify(id)) && info.tamsel_id == id;
}

// The cached answer, when the perch it names still holds the session.
std::optional<SessionSelf> cached_perch(std::string_view session) {
  for (const auto& entry : read_cache()) {
    if (entry.session != session) continue;
    auto id = AgentId::parse(entry.perch);
    if (!id) return std::nullopt;
    auto dir = perch_dir(*id);
    if (!dir) return std::nullopt;
    if (!exists_no_follow(ready_file_at(*dir))) return std::nullopt;
    auto info = read_info_json(info_file_at(*dir));
    if (!info || info->session_id != session || !is_self_candidate(entry.perch, *info)) {
      return std::nullopt;
    }
    return SessionSelf{std::move(*id), std::move(*dir), std::move(*info)};
  }
  return std::nullopt;
}

// What one walk over the self perches finds: the first that holds the
// session (and is a Self), remembered in the cache, and the first whose
// record names this process's Claude Code process as its parent.
struct Scan {
  std::optional<SessionSelf> held;
  std::optional<SessionSelf> attached;
};

Scan scan_selves(std::string_view session_id, bool by_parent) {
  Scan found;
  std::vector<PerchEntry> selves = list_self_perches();
  std::vector<PerchEntry*> with_parent;
  for (PerchEntry& entry : selves) {
    if (!session_id.empty() && entry.info.session_id == session_id &&
        is_self_candidate(entry.id, entry.info)) {
      if (auto id = AgentId::parse(entry.id)) {
        remember(session_id, *id);
        found.held = SessionSelf{std::move(*id), std::move(entry.path), std::move(entry.info)};
        return found;
      }
    }
    if (by_parent && entry.info.parent_pid) with_parent.push_back(&entry);
  }
  // The walk up the process tree is made only when no perch holds the
  // session and some record names a parent.
  if (with_parent.empty()) return found;
  const std::optional<std::uint32_t> parent = get_parent_pid();
  if (!parent) return found;
  for (PerchEntry* entry : with_parent) {
    if (entry->info.parent_pid != *parent) continue;
    if (auto id = AgentId::parse(entry->info.tamsel_id)) {
      found.attached = SessionSelf{std::move(*id), std::move(entry->path), std::move(entry->info)};
      break;
    }
  }
  return found;
}

std::optional<AgentId> id_of(std::optional<SessionSelf> self) {
  if (!self) return std::nullopt;
  return std::move(self->id);
}

}  // namespace

fs::path session_cache_path() { return tamselery_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  fs::remove(session_cache_path(), ec);
}

std::vector<PerchEntry> list_self_perches() {
  std::vector<PerchEntry> selves;
  for (auto& entry : enumerate_perches()) {
    auto state = entry.info.state;
    if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) {
      continue;
    }
    if (!exists_no_follow(ready_file_at(entry.path))) continue;
    selves.push_back(std::move(entry));
  }
  return selves;
}

std::optional<AgentId> find_perch_by_parent_pid() { return id_of(scan_selves({}, true).attached); }

bool is_plain_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128) return false;
  return std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

std::optional<AgentId> find_perch_holding_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return std::move(cached->id);
  return id_of(scan_selves(session_id, false).held);
}

std::optional<SessionSelf> find_self_by_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  if (auto cached = cached_perch(session_id)) return cached;
  // One walk over the perches answers both questions: a session that is no
  // agent's, the common case, costs one read of each record.
  Scan found = scan_selves(session_id, true);
  if (found.held) return found.held;
  if (!found.attached) return std::nullopt;
  if (patch_session_id(found.attached->id, session_id)) {
    found.attached->info.session_id = std::string(session_id);
  }
  return found.attached;
}

std::optional<AgentId> find_perch_by_session(std::string_view session_id) {
  return id_of(find_self_by_session(session_id));
}

std::optional<std::string> hook_session_id(const std::optional<std::string>& from_input) {
  if (from_input && !from_input->empty()) return from_input;
  for (const char* name : {"CLAUDE_CODE_SESSION_ID", "TAMSEL_SESSION_ID"}) {
    if (auto value = usable_env(name)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<SessionSelf> self_for_hook_session(const std::optional<std::string>& session_id) {
  if (auto session = hook_session_id(session_id)) return find_self_by_session(*session);
  return scan_selves({}, true).attached;
}

std::optional<AgentId> perch_for_hook_session(const std::optional<std::string>& session_id) {
  return id_of(self_for_hook_session(session_id));
}

Result<void> patch_session_id(std::string_view perch_id, std::string_view session_id) {
  auto id = AgentId::parse(perch_id);
  if (!id) return std::unexpected(id.error());
  auto path = resolve_info_file(*id);
  if (!path) return std::unexpected(path.error());
  // Under the record's lock, so that the pid a listener wrote meanwhile
  // stays: only the session changes.
  bool self = false;
  auto changed = change_record(*path, [&](InfoJson& info) {
    self = is_self_candidate(perch_id, info);
    if (info.session_id == session_id) return false;
    info.session_id = std::string(session_id);
    return true;
  });
  if (!changed) return std::unexpected(changed.error());
  if (self) remember(session_id, *id);
  return {};
}

}  // namespace tamsel
