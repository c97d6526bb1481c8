#include "tamsel/cleanup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/messaging/held_messages.hpp"
#include "common/messaging/listener_end.hpp"
#include "common/messaging/perch_removal.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/atomic_write.hpp"
#include "base/dir_listing.hpp"
#include "common/perch/home.hpp"
#include "common/perch/session_perch.hpp"
#include "common/messaging/soft_stop.hpp"
#include "base/output.hpp"
#include "common/perch/perch_path.hpp"
#include "base/text_file.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Every flat perch directory, each followed at once by those of its nested
// folder; links are passed over.
std::vector<fs::path> candidates(const fs::path& root) {
  std::vector<fs::path> dirs;
  for_each_dir_entry(root, [&](const fs::directory_entry& entry) {
    if (!is_real_directory(entry.path())) return;
    dirs.push_back(entry.path());
    const fs::path nested = entry.path() / "nested";
    if (!is_real_directory(nested)) return;
    for_each_dir_entry(nested, [&](const fs::directory_entry& child) {
      if (is_real_directory(child.path())) dirs.push_back(child.path());
    });
  });
  return dirs;
}

}  // namespace

Result<std::string> cleanup_session_id(const std::optional<std::string>& argument) {
  std::string id;
  if (argument) {
    id = *argument;
  } else if (const char* env = std::getenv("TAMSEL_SESSION_ID"); env && utf8::is_valid(env)) {
    id = env;
  } else {
    id = fallback_session_id();
  }
  if (id.empty()) return fail("INVALID_SESSION: empty session id");
  return id;
}

void cleanup_session(std::string_view session_id) {
  clear_session_cache();
  if (session_id.empty()) return;
  const std::string needle = "\"session_id\":\"" + std::string(session_id) + "\"";
  std::vector<fs::path> dirs;
  std::vector<std::optional<InfoJson>> infos;
  for (fs::path& dir : candidates(tamselery_dir())) {
    auto text = read_text_file(info_file_at(dir));
    if (!text || text->find(needle) == std::string::npos) continue;
    auto info = InfoJson::deserialize(*text);
    if (info && info->state == PerchState::Psyche) continue;
    dirs.push_back(std::move(dir));
    infos.push_back(info ? std::optional<InfoJson>(std::move(*info)) : std::nullopt);
  }
  // The listeners of them all end first, with one look at the processes a
  // round of ending.
  const std::vector<std::optional<ListenerLeft>> left = end_listeners(dirs);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const fs::path& dir = dirs[i];
    // A nested perch went with the perch it was nested in.
    if (!is_real_directory(dir)) continue;
    const std::optional<InfoJson>& info = infos[i];
    const std::string name = utf8::to_valid_lossy(dir.filename().string());
    // A listener that would not end keeps its perch, up.
    if (left[i]) {
      print_status(fmt::format("\u2716 KEPT:{} (session cleanup; listener {} still runs: {})", name,
                               left[i]->pid, left[i]->why),
                   stderr);
      continue;
    }
    // A perch that holds messages keeps them, and itself: it only goes offline.
    const bool removable = !info || info->state == PerchState::Working;
    PerchRemoval removal;
    if (removable) {
      removal = remove_perch(dir);
    } else {
      removal.held = held_messages(dir);
    }
    if (!removal.removed()) soft_stop_perch(dir);
    if (removal.held.any()) {
      print_status(
          "\u2716 KEPT:" + name + " (session cleanup; holds " + removal.held.describe() + ")",
          stderr);
      continue;
    }
    // A removal that did not go through leaves the perch offline, and says so.
    if (removable && removal.outcome == PerchRemoval::Outcome::Failed) {
      print_status("\u2716 KEPT:" + name + " (session cleanup; not removed: " + removal.reason + ")",
                   stderr);
      continue;
    }
    print_status("\u2716 CLEANED:" + name + " (session cleanup)", stderr);
  }
}

int run_cleanup_session(const cli::CleanupSession& command) {
  auto id = cleanup_session_id(command.session_id);
  if (!id) {
    return refuse(id.error());
  }
  cleanup_session(*id);
  return 0;
}

}  // namespace tamsel
