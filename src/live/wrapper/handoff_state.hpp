#pragma once
// wrapper-state.json: the psyche's Claude session as a wrapper hands it to
// its successor, and as `live start` and the signoff look it up. It lies in
// the psyche's nested perch; a flat perch of the older layout is still read.
//
// Written as exactly four members, two-space pretty JSON without a final
// line feed, through a temporary unique to the writer that is renamed over
// the file, so a reader sees a whole record or none. Read strictly: the
// members in any order, unknown ones skipped, `pulse_psyche` optional (false),
// and anything else wrong (a missing member, a wrong kind, a value out of
// range, a repeated key, trailing text) makes the file malformed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel::wrapper {

inline constexpr std::string_view kWrapperStateFile = "wrapper-state.json";

struct WrapperHandoffState {
  std::string session_uuid;  // empty: not known yet
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;
  bool pulse_psyche = false;
  friend bool operator==(const WrapperHandoffState&, const WrapperHandoffState&) = default;
};

// The file's text, and the record of a text (none when it is malformed).
std::string serialize_wrapper_state(const WrapperHandoffState& state);
std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text);

// The file in the perch of `id` as resolve_perch_root finds it: nested under
// the Self for a psyche id, never the flat perch.
Result<std::filesystem::path> wrapper_state_path(const AgentId& id);
// tamselery/<self>/nested/<psyche>/wrapper-state.json.
Result<std::filesystem::path> wrapper_state_path_at(const AgentId& self_id,
                                                    const AgentId& psyche_id);
// The nested file, or the flat tamselery/<psyche>/wrapper-state.json when
// only it exists, when neither does, or when both do and the flat one was
// written strictly later.
Result<std::filesystem::path> wrapper_state_path_resolved(const AgentId& self_id,
                                                          const AgentId& psyche_id);

// Replaces the file at exactly `path`; its folder must exist.
Result<void> write_atomic(const std::filesystem::path& path, const WrapperHandoffState& state);
// The same at wrapper_state_path / wrapper_state_path_at, creating the
// folder first (a failure there shows as the write's own).
Result<void> write_wrapper_state(const AgentId& id, const WrapperHandoffState& state);
Result<void> write_wrapper_state_at(const AgentId& self_id, const AgentId& psyche_id,
                                    const WrapperHandoffState& state);

// The record at wrapper_state_path(id); changes nothing.
std::optional<WrapperHandoffState> read_wrapper_state(const AgentId& id);

// The record at `path`. A file that could be read is deleted, whether it
// parsed or not; one that could not (missing, not UTF-8) is left alone.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

// How long the waiting read keeps looking: `attempts` looks `interval`
// apart, fewer when `while_wrapper_lives` is set and the Self's wrapper (the
// process its pid file names) is gone: nothing more can come then.
struct RetryPlan {
  int attempts = 80;
  std::chrono::milliseconds interval{250};
  bool while_wrapper_lives = false;
};

// Reads at the resolved location until a record with a session id turns
// up: then "wrapper-state read: <ms>ms (<label>)" on stderr and the record.
// After the last attempt "WARNING: wrapper-state.json missing or empty
// session_uuid for <self> after <attempts x interval>ms (<label>); skipping
// row" and none; the same after the look that follows a wrapper's end, when
// the plan waits only while it lives. Blocks the caller between attempts;
// deletes nothing.
std::optional<WrapperHandoffState> read_wrapper_state_with_retry(const AgentId& self_id,
                                                                 const AgentId& psyche_id,
                                                                 std::string_view label,
                                                                 const RetryPlan& plan = {});

}  // namespace tamsel::wrapper
