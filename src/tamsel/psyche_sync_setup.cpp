#include "tamsel/psyche_sync_setup.hpp"

#include <cstdio>

#include "common/settings.hpp"
#include "tamsel/dispatch.hpp"

namespace tamsel {

Result<void> disable_sync(const SyncClock& clock) {
  return update_sync_settings(
      [&](SyncSettings& settings) { record_user_disable(settings, clock()); });
}

int run_psyche_sync_setup(const cli::PsycheSyncSetup& command) {
  if (!command.disable) return not_built("psyche-sync-setup");
  if (auto saved = disable_sync(); !saved) {
    std::fprintf(stderr, "WARNING: sync not disabled: cannot save the sync settings: %s\n",
                 saved.error().message.c_str());
    return 1;
  }
  std::fwrite(kSyncDisabledLine.data(), 1, kSyncDisabledLine.size(), stdout);
  return 0;
}

}  // namespace tamsel
