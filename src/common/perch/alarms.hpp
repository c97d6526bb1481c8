#pragma once
// A Self's one-shot alarms: the list in <home>/pulses/<self>.json, its JSON
// form, and the cycles that change it.
//
// The file is one JSON array of {"epoch": <Unix seconds>, "message": <text>}
// objects in the order they were added, written with two-space indents (an
// empty list as "[]") and replaced whole through a rename. Reading is
// lenient: a missing or unreadable file is an empty list, and an element
// that is no such object is skipped. Every process that changes the list
// (`new-alarm` appending, the Self's listener firing) does so under the
// list's lock, reading the file afresh once it holds the lock, so no alarm
// added meanwhile is lost. The psyche wrapper only reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "platform/file_times.hpp"

namespace tamsel {

struct AlarmEntry {
  std::int64_t epoch = 0;  // due at this Unix second
  std::string message;
  friend bool operator==(const AlarmEntry&, const AlarmEntry&) = default;
};

using AlarmList = std::vector<AlarmEntry>;

struct LoadedAlarms {
  AlarmList entries;
  std::optional<platform::FileTime> modified;  // nothing when the file does not exist
};

// The list in `path`, with the file's modification time.
LoadedAlarms load_with_mtime(const std::filesystem::path& path);

// Replaces `path` with `entries` through a temporary beside it, then asks
// for the data to reach the disk. A failed write leaves the old file as it
// was; the failure is for callers that report it, the listener ignores it.
Result<void> write_back(const std::filesystem::path& path, const AlarmList& entries);

// The smallest epoch strictly after `now`; an entry due at `now` is due,
// not future.
std::optional<std::int64_t> next_pulse_epoch(const AlarmList& entries, std::int64_t now);
// The same at the current second.
std::optional<std::int64_t> next_pulse_epoch(const AlarmList& entries);

// The current Unix second. Ends the process with "System clock before UNIX
// epoch" when the clock reads earlier than 1970.
std::int64_t alarm_clock_now();

// <home>/pulses/<self_id>.json, creating the pulses folder. An id that is no
// valid agent id is refused with "INVALID_ID:<id>" before any path is made.
Result<std::filesystem::path> alarm_file(std::string_view self_id);

// Appends `entry` to the list in `path` under the list's lock.
Result<void> append_alarm(const std::filesystem::path& path, AlarmEntry entry);

}  // namespace tamsel
