/*
 * Hands out numbered worker perches under a parent agent's perch and finds them again by subagent
 * id. spawn_worker_perch advances the parent's counter under a file lock, using
 * next_worker_number. It then makes the nested directory, its ready marker and a record in state
 * Working. find_worker_of_agent walks the parent's nested folders and matches their records by
 * agent_id.
 */
#include "common/perch/worker_perch.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/perch/atomic_write.hpp"
#include "base/dir_listing.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

// Traced: " 7\n" gives 8 and "+7" gives 8. "7x", "-3" and an empty text give 1. 4294967295 also
// gives 1, since it has no 32-bit successor.
std::uint32_t next_worker_number(std::string_view counter_text) {
  std::string_view digits = utf8::trim(counter_text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t last = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
  if (ec != std::errc{} || end != digits.data() + digits.size() ||
      last == std::numeric_limits<std::uint32_t>::max()) {
    return 1;
  }
  return last + 1;
}

std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              std::optional<std::string_view> session_id,
                                              std::optional<std::string_view> agent_id) {
  auto parent = AgentId::parse(parent_id);
  if (!parent) return std::nullopt;
  auto own = perch_dir(*parent);
  if (!own) return std::nullopt;
  const fs::path counter = *own / ".working-counter";

  std::uint32_t number = 1;
  {
    auto lock = FileLock::acquire(counter);  // fails, like the write, without a parent perch
    if (auto text = read_text_file(counter)) number = next_worker_number(*text);
    (void)atomic_write_string(counter, std::to_string(number));
  }

  // The new id is the parent's canonical text plus -w and the number: parent a with a counter
  // holding 4 gives a-w5. An id that fails parse_name yields nothing.
  auto id = AgentId::parse_name(parent->str() + "-w" + std::to_string(number));
  if (!id) return std::nullopt;
  auto dir = nested_perch_dir(*parent, *id);
  if (!dir) return std::nullopt;
  // Folders come first, then ready is touched, then the record is written. A failed touch is
  // ignored; a failed record write yields nothing.
  if (!make_perch_folders(*dir)) return std::nullopt;
  (void)touch(ready_file_at(*dir));

  InfoJson info;
  info.tamsel_id = id->str();
  info.started = now_local_iso();
  info.mode = "working";
  // pid is written as the number 0. session_id is the empty text when no session was given.
  info.pid = PidValue::number(0);
  info.session_id = session_id ? std::string(*session_id) : std::string();
  info.state = PerchState::Working;
  // parent_id keeps the caller's text as given, not parent->str().
  info.parent_id = std::string(parent_id);
  if (agent_id) info.agent_id = std::string(*agent_id);
  if (!write_info_json(info_file_at(*dir), info)) return std::nullopt;
  return id->str();
}

std::optional<fs::path> find_worker_of_agent(std::string_view parent_id,
                                             std::string_view agent_id) {
  auto parent = AgentId::parse(parent_id);
  // An empty agent_id is rejected up front, so it cannot match a record whose agent_id is an empty
  // string.
  if (!parent || agent_id.empty()) return std::nullopt;
  // Only real folders: the worker found is soft-stopped, never one elsewhere.
  const fs::path own = tamselery_dir() / parent->str();
  // The path is built from tamselery_dir rather than perch_dir. Both it and its nested folder must
  // be real directories.
  if (!is_real_directory(own) || !is_real_directory(own / "nested")) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator listing(own / "nested", ec);
  if (ec) return std::nullopt;
  // A listing error ends the scan, returning nothing unless a match was found earlier.
  // std::filesystem leaves entry order unspecified, so when two workers name the same agent,
  // either may be returned.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& dir = it->path();
    if (!is_real_directory(dir) || !is_worker_perch_path(dir) ||
        !exists_no_follow(ready_file_at(dir))) {
      continue;
    }
    // A record that cannot be read is skipped, as is one with no agent_id.
    auto info = read_info_json(info_file_at(dir));
    if (info && info->agent_id == agent_id) return dir;
  }
  return std::nullopt;
}

}  // namespace tamsel
