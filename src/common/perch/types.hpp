#pragma once
// The perch record `info.json`: which agent a perch belongs to, which
// process listens for it, which session and Claude Code process own it,
// what kind of perch it is, and the projects its agent has worked in.
//
// Written compact, keys in field order, optional fields left out rather
// than written as null, no final line feed. Read strictly: the six required
// fields must be there, unknown keys are skipped, a field of the wrong kind
// fails the whole read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "common/perch/tracked_info.hpp"

namespace tamsel {

// The kind of perch, lower-case on the wire.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

std::string_view perch_state_text(PerchState state);
// Exactly the seven lower-case texts; anything else gives none.
std::optional<PerchState> perch_state_from_text(std::string_view text);

// The listener's process id, or a text marker ("BUSY": alive, no listener).
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string marker) { return PidValue{std::move(marker)}; }
  const std::uint32_t* as_number() const { return std::get_if<std::uint32_t>(&value); }
  const std::string* as_text() const { return std::get_if<std::string>(&value); }

  friend bool operator==(const PidValue&, const PidValue&) = default;
};

// The failure of a `pid` that is neither a u32 integer nor a string.
inline constexpr std::string_view kPidValueMismatch =
    "data did not match any variant of untagged enum PidValue";

struct InfoJson {
  std::string tamsel_id;
  std::string started;  // opaque text: no reader parses it
  std::string mode;
  PidValue pid;
  std::string session_id;  // empty means no session
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryEntry> project_history;

  // A new perch's record: started now (local timestamp text), the pid as a
  // number, no parent id, agent id or history.
  static InfoJson create(std::string_view tamsel_id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // Reads a record from the whole text of an info.json.
  static Result<InfoJson> deserialize(std::string_view text);
  std::string serialize() const;

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The record in the info.json at `path`. A missing, unreadable or non-UTF-8
// file fails like a text that is no record.
Result<InfoJson> read_info_json(const std::filesystem::path& path);

// Replaces the info.json at `path` whole (temporary file, then rename).
Result<void> write_info_json(const std::filesystem::path& path, const InfoJson& info);

}  // namespace tamsel
