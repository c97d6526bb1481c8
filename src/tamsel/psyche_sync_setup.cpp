#include "tamsel/psyche_sync_setup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/tracked/git.hpp"
#include "base/redact.hpp"
#include "common/tracked/settings.hpp"
#include "common/tracked/sync.hpp"
#include "common/tracked/tracked_paths.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// The remote the user gave the store by hand: `origin` of the seed repository.
std::optional<std::string> seed_origin() {
  std::error_code ec;
  if (!std::filesystem::is_directory(seed_path(), ec)) return std::nullopt;
  auto url = git_output(seed_path(), {"remote", "get-url", "origin"}, 2s);
  if (!url || url->empty()) return std::nullopt;
  return url;
}

// Records the hard stop in the sync settings and saves them.
Result<void> disable_sync(const SyncClock& clock = system_sync_now) {
  return update_sync_settings(
      [&](SyncSettings& settings) { record_user_disable(settings, clock()); });
}

// Enables the sync with the known remote and gives that remote's address, or
// says why no remote is known or the settings could not be saved.
Result<std::string> enable_sync() {
  std::optional<std::string> url = read_sync_settings().remote_url;
  if (!url || url->empty()) url = seed_origin();
  if (!url) return fail("no sync remote is known");
  if (is_refused_remote_url(*url)) return fail("the sync remote may not begin with \"-\"");
  auto saved = update_sync_settings([&](SyncSettings& settings) {
    settings.state = SyncState::Enabled;
    settings.remote_url = *url;
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
  });
  if (!saved) return fail("cannot save the sync settings: " + saved.error().message);
  return *url;
}

}  // namespace

int run_psyche_sync_setup(const cli::PsycheSyncSetup& command) {
  if (!command.disable) {
    auto enabled = enable_sync();
    if (!enabled) {
      return refuse(fmt::format(
          "sync not enabled: {}. Create a private repository for the tracked store, add it with "
          "`git -C {} remote add origin <url>`, then re-run /vmr:psyche-sync-setup.",
          enabled.error().message, seed_path().native()));
    }
    std::printf("sync enabled; remote %s\n", redact_url_credentials(*enabled).c_str());
    return 0;
  }
  if (auto saved = disable_sync(); !saved) {
    return refuse("WARNING: sync not disabled: cannot save the sync settings: " +
                  saved.error().message);
  }
  std::fwrite(kSyncDisabledLine.data(), 1, kSyncDisabledLine.size(), stdout);
  return 0;
}

}  // namespace tamsel
