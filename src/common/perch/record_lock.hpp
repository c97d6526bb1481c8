#pragma once
// Every cycle that reads a perch record, changes it and writes it back (a
// listener that starts, one that ends, one that takes its registration
// back, the end of an id's listeners, the refresh of its session, a Self
// made live, the append to its history) holds the perch folder's own lock,
// so that none of them writes over what another wrote in between: none
// writes back a pid that a listener has replaced meanwhile. The lock is
// waited for a moment at most: without it (a holder that hangs, a folder
// that does not open) the cycle goes on unlocked, as a record's first
// write always does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

inline constexpr std::chrono::milliseconds kRecordPatience{2000};

// Held until it goes away; nothing when it could not be had.
std::optional<FileLock> lock_record_of(const std::filesystem::path& perch);

// One cycle on the record `info` (a perch's info.json), under the lock of
// its folder: `change` is given the record's whole text as it reads now
// (nothing when there is none to read: missing, unreadable, not UTF-8) and
// gives back the whole text to put in its place (atomically), or nothing to
// leave it. True when it wrote; a failed write is its error. `unread`, when
// given, takes why the record did not read.
using RecordTextChange =
    std::function<std::optional<std::string>(const std::optional<std::string>& text)>;
Result<bool> change_record_text(const std::filesystem::path& info, const RecordTextChange& change,
                                std::error_code* unread = nullptr);

// The same on the typed record: `change` edits it and says whether it is to
// be written. A record that does not read as one is left as it is, and is
// the error.
Result<bool> change_record(const std::filesystem::path& info,
                           const std::function<bool(InfoJson&)>& change);

// The same for the pid alone: when `change` gives a pid for the one the
// record names, the record is written back with that pid. A failure is
// dropped, as every listener's write of the record is.
void change_recorded_pid(const std::filesystem::path& info,
                         const std::function<std::optional<PidValue>(const PidValue&)>& change);

}  // namespace tamsel
