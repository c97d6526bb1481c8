#include "tamsel/stop.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/listener_end.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "live/signoff.hpp"
#include "platform/process.hpp"
#include "tamsel/whoami.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// STOPPED for each of `ids` once no listener of it runs, its perch taken
// offline; a perch whose listener still runs stays up. True when every one
// was stopped.
bool stopped(std::span<const AgentId> ids) {
  const std::vector<std::optional<ListenerLeft>> left = stop_self_perches(ids);
  bool all = true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (left[i]) {
      std::fputs((listener_left_line(ids[i], *left[i]) + "\n").c_str(), stderr);
      all = false;
    } else {
      std::fputs(fmt::format("STOPPED:{}\n", ids[i].str()).c_str(), stdout);
    }
  }
  return all;
}

// A listener of the id runs for this home though the id's perch folder has
// gone (or holds no record): one that marks this home, or one that this
// home's registration names whose home cannot be told.
bool listens_without_perch(const PerchListeners& found) {
  return !found.ours.empty() || found.named;
}

// Why `id` cannot be stopped here, when it cannot.
std::optional<std::string> refusal(const AgentId& id) {
  switch (classify(id)) {
    case PerchKind::Psyche:
      return fmt::format("STOP_INVALID:{} is a psyche: its generation ends with `live stop {}`",
                         id.str(), inferred_parent(id).value_or(""));
    case PerchKind::Worker:
      return fmt::format("STOP_INVALID:{} is a worker: it goes offline when its subagent stops",
                         id.str());
    default:
      break;
  }
  auto dir = perch_dir(id);
  if (!dir) return dir.error().message;  // a link in place of the perch, named
  if (!is_real_directory(*dir) ||
      (!exists_no_follow(info_file_at(*dir)) && !exists_no_follow(ready_file_at(*dir)))) {
    if (!listens_without_perch(ListenerLook::take().listeners(*dir))) return "NO_PERCH:" + id.str();
  }
  return std::nullopt;
}

// The flat perches that are up (`ready` there), or whose listener still
// runs on one taken offline, and the ids whose perch has gone while a
// listener of this home still runs, by id: only real directories, ids that
// pass the id rule and name neither a psyche nor a worker.
std::vector<AgentId> flat_perches_to_stop() {
  const fs::path root = tamselery_dir();
  const ListenerLook look = ListenerLook::take();
  std::vector<AgentId> ids;
  std::set<std::string, std::less<>> with_perch;
  for (const PerchEntry& perch : enumerate_perches()) {
    if (perch.path.parent_path() != root || !is_real_directory(perch.path)) continue;
    auto id = AgentId::parse(perch.id);
    if (!id || nests_under_parent(classify(*id))) continue;
    with_perch.insert(perch.id);
    // Offline, it is stopped only for a listener that marks this home or
    // that this home names: a process started as that id's listener whose
    // home cannot be told yet (another home's, just started) is no reason.
    if (!exists_no_follow(ready_file_at(perch.path)) &&
        !listens_without_perch(look.listeners(perch.path))) {
      continue;
    }
    ids.push_back(std::move(*id));
  }
  for (const std::string& named : look.named_ids()) {
    if (!with_perch.insert(named).second) continue;
    auto id = AgentId::parse(named);
    if (!id || nests_under_parent(classify(*id))) continue;
    auto dir = perch_dir(*id);
    if (!dir) {
      // A link in place of the perch of an id that this home's registration
      // names a running process for: it fails as `stop ID` does, naming it.
      const auto pid = look.registered_pid(named);
      if (pid && platform::is_process_alive(*pid)) ids.push_back(std::move(*id));
    } else if (listens_without_perch(look.listeners(*dir))) {
      ids.push_back(std::move(*id));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

int run_stop(const cli::Stop& command) {
  if (command.all) {
    const std::vector<AgentId> ids = flat_perches_to_stop();
    const bool all_stopped = stopped(ids);
    if (ids.empty()) std::fputs("no perches to stop\n", stderr);
    return all_stopped ? 0 : 1;
  }
  std::optional<std::string> id = command.id;
  if (!id) id = own_perch_id();
  if (!id) {
    return refuse("STOP_INVALID: no perch belongs to this session; name one (stop <ID>) or stop "
                  "them all (stop --all)");
  }
  const auto parsed = AgentId::parse(*id);
  if (!parsed) return refuse(parsed.error());
  if (auto refused = refusal(*parsed)) return refuse(*refused);
  return stopped(std::span<const AgentId>(&*parsed, 1)) ? 0 : 1;
}

}  // namespace tamsel
