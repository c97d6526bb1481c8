#pragma once
// The remote-sync settings as doctor rows: one "sync" row with the state and
// what to do about it, a warning when stale rebase states had to be
// recovered, and while the sync is enabled either one row for a healthy sync
// or, after failures or during a back-off, one row per tracked branch. Reads
// only. Remote addresses and error texts are shown with their credentials
// replaced by "***".

#include <string_view>

#include "common/tracked/settings.hpp"
#include "tamsel/doctor/report.hpp"

namespace tamsel {

// The rows for the stored settings at the current time.
DiagRows check_sync_status();

// The same for given settings and a given current UTC time text.
DiagRows sync_rows(const SyncSettings& settings, std::string_view now);

}  // namespace tamsel
