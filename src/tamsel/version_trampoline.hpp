#pragma once
// The version switch of a session start. Claude Code keeps each installed
// version of the plugin in a folder named by the version, side by side in
// its plugin cache (<cache>/<version>/tamsel), and a session may run the
// hooks of an older one. When a newer version lies beside the running one,
// the session's TAMSEL and LIVE export lines are pointed at it, and its
// executable and hooks/hooks.json are copied back into the older folder, so
// that hook commands and events of the newer version work from there too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace tamsel {

struct NewerVersion {
  std::string current;         // the running version folder's name
  std::string best;            // the newest sibling's name
  std::filesystem::path exe;   // the executable in it
};

// The newest version folder beside the one `exe_path` runs from that holds
// the executable's file name and is not marked `.orphaned_at`; the first
// listed wins a tie, the running version never. Nothing when none is newer
// or `exe_path` does not run from a version folder.
std::optional<NewerVersion> find_newer_version(std::string_view exe_path);

// The switch for the running executable: repoints CLAUDE_ENV_FILE, says so
// on standard error, and backfills the running version's folder. Silent
// when there is nothing newer.
void version_trampoline();

// The same for a given executable path (forward slashes).
void version_trampoline_for(std::string_view exe_path);

}  // namespace tamsel
