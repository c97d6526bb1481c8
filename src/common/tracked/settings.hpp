#pragma once
// The remote-sync settings: the record `SyncSettings` kept under the member
// "sync" of `<home>/settings.json`. Every other member of that file belongs
// to someone else and survives each write with its key, place and value.
//
// The file is written in place (no temporary), pretty with a two-space
// indent and no final line feed, created 0600. A file that exists but does
// not parse as a JSON object is never replaced: the write reports an error
// and leaves it as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace tamsel {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_text(SyncState state);
// The state as JSON text, quotes included ("\"enabled\"").
std::string sync_state_to_json_text(SyncState state);
// A JSON string of one of the five texts, or an object {"<text>": null}.
Result<SyncState> sync_state_from_json_text(std::string_view text);

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  // All ten keys in field order; an absent text is null.
  json::Json to_json() const;
  // An object (unknown keys skipped, missing fields defaulted) or an array
  // by position (at most ten elements).
  static Result<SyncSettings> from_json(const json::Json& v);
  std::string serialize() const;  // compact
  static Result<SyncSettings> deserialize(std::string_view text);

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// <home>/settings.json
std::filesystem::path sync_settings_path();

// The stored record, or the default one when the file is missing, does not
// parse or holds no decodable "sync". Never fails, prints nothing.
SyncSettings read_sync_settings();

// Stores `settings` under "sync", keeping every other member in its place.
// Holds the settings lock while it reads and rewrites the file.
Result<void> write_sync_settings(const SyncSettings& settings);

// Reads the record, lets `change` edit it and writes it back, all under the
// settings lock, so concurrent updates of different fields are not lost.
Result<void> update_sync_settings(const std::function<void(SyncSettings&)>& change);

}  // namespace tamsel
