#pragma once
// The cycles that read a perch record, decide on the listener it names and
// write it back (a listener that starts, one that ends, one that takes its
// registration back, the end of an id's listeners) hold the perch folder's
// own lock, so that none of them writes over what another wrote in
// between. The lock is waited for a moment at most: without it (a holder
// that hangs, a folder that does not open) the cycle goes on unlocked, as
// the record's other writers always do.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/file_lock.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

inline constexpr std::chrono::milliseconds kRecordPatience{2000};

// Held until it goes away; nothing when it could not be had.
std::optional<FileLock> lock_record_of(const std::filesystem::path& perch);

// One such cycle on the record `info` (a perch's info.json): under the lock
// of its folder, reads it and, when `change` gives a pid for the one it
// names, writes it back whole with that pid. A record that does not read is
// left as it is; a failed write is dropped, as every listener's write of the
// record is.
void change_recorded_pid(const std::filesystem::path& info,
                         const std::function<std::optional<PidValue>(const PidValue&)>& change);

}  // namespace tamsel
