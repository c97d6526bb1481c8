#pragma once
// How the outcome of a sync's git command moves the sync settings: success
// clears the failure fields, a missing remote stops the sync for good, any
// other failure is counted and sets the retry gate by the schedule. Also the
// gate test, the time arithmetic behind it and the user's hard stop.
//
// Times are UTC texts "%Y-%m-%dT%H:%M:%SZ"; gates compare them as text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/settings.hpp"

namespace tamsel {

// The sync's clock: the current UTC time text. Tests pass their own.
using SyncClock = std::function<std::string()>;
std::string system_sync_now();

// The retry delay in seconds for the failure count after its increment:
// 60, 300, 900, 3600, 21600, then 86400 from the sixth failure on.
std::int64_t next_delay(std::uint32_t count);

// True while `next_retry_after_ts` is present and `now` sorts before it
// byte-wise (a proper prefix sorts first); the gate opens at the second it names.
bool is_backoff_active(const SyncSettings& settings, std::string_view now);

// `text` read as an RFC 3339 date-time (any offset, optional fraction), moved
// by `seconds` and written as a UTC time text; `text` unchanged when it does
// not parse.
std::string add_seconds_rfc3339(std::string_view text, std::int64_t seconds);

// The change one classified outcome makes to the settings, at `now`.
void record_git_outcome(SyncSettings& settings, const GitResult& outcome, std::string_view now);

// The change `psyche-sync-setup --disable` makes: state Failing, reason
// "user-disabled", failure time `now`, count 0, no retry gate.
void record_user_disable(SyncSettings& settings, std::string_view now);

// Reads the settings, records the outcome and writes them back; a failed
// write is ignored.
void classify_git_result(const GitResult& outcome, const SyncClock& clock = system_sync_now);

}  // namespace tamsel
