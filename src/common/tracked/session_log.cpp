/*
 * Keeps the per-agent sessions.log. append_session_entry locks the agent's records, reads the
 * whole log, parses it with parse_session_lines, updates or adds the row for one (session,
 * trigger) pair, then rebuilds every row with compose_session_line and writes the file atomically.
 * seal_and_rotate takes the same lock, commits the log and then empties it. It syncs only after
 * the lock is released. Both functions make sure the agent worktree exists before they lock. Lines
 * that do not decode are dropped by the next append, because only parsed rows are written back.
 */
#include "common/tracked/session_log.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/perch/atomic_write.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/sync.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_lock.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

using nlohmann::ordered_json;

// validate_trigger compares exactly, so "Boot" or "boot " is rejected.
constexpr std::array<std::string_view, 4> kTriggers = {"boot", "pulse", "commune", "signoff"};

// A key that is present but holds a number or null counts as missing, and parse_session_lines then
// drops the whole row.
bool string_member(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

constexpr const char* kLogName = "sessions.log";

// The log's bytes; nothing when it does not exist; an error when it exists
// but cannot be read.
Tracked<std::optional<std::string>> read_log(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) return std::move(*bytes);
  // Only "no such file" counts as an empty log. Any other read error stops the caller, so an
  // unreadable log is never replaced by a single new row.
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(TrackedError::io_error(bytes.error()));
}

Tracked<void> write_log(const std::filesystem::path& path, std::string_view text) {
  if (auto written = atomic_write_string(path, text); !written) {
    return std::unexpected(TrackedError::io_error(written.error().message));
  }
  return {};
}

}  // namespace

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  ordered_json row = ordered_json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  // The dump is compact with keys in insertion order, and invalid UTF-8 is replaced instead of
  // throwing. For example, ts T, uuid "ab" and trigger "boot" give
  // {"ts":"T","session_uuid":"ab","trigger":"boot"} followed by a line feed.
  return row.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A final line without a line feed is still read, because npos empties the rest and ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object, so the line is skipped.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    SessionEntry entry;
    if (string_member(value, "ts", entry.ts) &&
        string_member(value, "session_uuid", entry.session_uuid) &&
        string_member(value, "trigger", entry.trigger)) {
      rows.push_back(std::move(entry));
    }
  }
  return rows;
}

bool validate_trigger(std::string_view trigger) {
  for (std::string_view t : kTriggers) {
    if (trigger == t) return true;
  }
  return false;
}

Tracked<void> append_session_entry(std::string_view id, std::string_view session_uuid,
                                   std::string_view trigger) {
  // Both checks run before ensure_agent_worktree, so a bad id or trigger creates nothing on disk.
  if (!validate_id_chars(id)) return std::unexpected(TrackedError::invalid_id(id));
  if (!validate_trigger(trigger)) return std::unexpected(TrackedError::invalid_trigger(trigger));
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  // The lock lives until the function returns, so the read, the edit and the write happen as one
  // step against other holders of the lock.
  auto lock = lock_agent_records(id);
  if (!lock) return std::unexpected(lock.error());

  const auto path = *worktree / kLogName;
  auto old = read_log(path);
  if (!old) return std::unexpected(old.error());
  std::vector<SessionEntry> rows = parse_session_lines(old->value_or(""));
  const std::string now = now_iso_utc();
  bool found = false;
  for (auto& row : rows) {
    // Only the first matching row is updated, and it keeps its place. With rows
    // (s1,boot),(s1,pulse), a new pulse in s1 refreshes the second row's time and adds nothing.
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});
  std::string text;
  for (const auto& row : rows) text += compose_session_line(row.ts, row.session_uuid, row.trigger);
  return write_log(path, text);
}

Tracked<void> seal_and_rotate(std::string_view id, std::uint32_t gen) {
  if (!validate_id_chars(id)) return std::unexpected(TrackedError::invalid_id(id));
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  {
    auto lock = lock_agent_records(id);
    if (!lock) return std::unexpected(lock.error());
    const auto path = *worktree / kLogName;
    auto text = read_log(path);
    if (!text) return std::unexpected(text.error());
    // A missing log, or one that holds only whitespace, returns success with no commit and no
    // rewrite.
    if (!*text || utf8::trim(**text).empty()) return {};
    const std::string subject = fmt::format("sessions: {} seal gen {}", id, gen);
    auto committed =
        commit_in_worktree(*worktree, {kLogName}, subject, TrailerScope::Agent, kGitQueryTimeout);
    if (!committed) return committed;
    // The file is emptied only after the commit succeeded, so when the commit fails the rows stay
    // for the next seal.
    if (auto emptied = write_log(path, ""); !emptied) return emptied;
  }
  // This runs outside the locked block, so the pull and push do not hold the records lock.
  sync_after_commit(agent_branch(id), *worktree);
  return {};
}

}  // namespace tamsel
