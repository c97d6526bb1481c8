#pragma once
// `psyche-sync-setup`: the user's switch for the remote sync. With
// `--disable` it is the hard stop: the sync settings go to `failing` with the
// reason "user-disabled", and no sync runs until the set-up is run again.
// Without it, the sync is switched on with the remote already recorded in the
// settings or, failing that, the `origin` the user gave the seed repository;
// a failure left by an earlier disable or by the remote is cleared.

#include <string_view>

#include "cli/records.hpp"
#include "base/error.hpp"
#include "common/tracked/sync_schedule.hpp"

namespace tamsel {

// The confirmation of `--disable`, line feed included.
inline constexpr std::string_view kSyncDisabledLine =
    "sync disabled; doctor will report state=failing. Re-run /vmr:psyche-sync-setup without "
    "--disable to re-enable.\n";

// The command: without `--disable`, "sync enabled; remote <url>" (credentials
// hidden) and status 0, or why not on stderr and status 1; with `--disable`, the confirmation on stdout and status 0, or
// a warning on stderr and status 1 when the settings could not be saved.
int run_psyche_sync_setup(const cli::PsycheSyncSetup& command);

}  // namespace tamsel
