/*
 * Stops live psyches by signing them off, either one Self by id or every Self found with a ready
 * psyche perch. The Selfs come from a scan of all perches, not from status records.
 */
#include "live/stop.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/perch/agent_id.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "live/signoff.hpp"

namespace tamsel {

namespace fs = std::filesystem;

std::vector<AgentId> selves_with_live_psyche() {
  std::vector<AgentId> selves;
  for (const PerchEntry& perch : enumerate_perches()) {
    if (!is_psyche_perch_path(perch.path)) continue;
    std::error_code ec;
    // Only psyche perches that still have their ready file count as live.
    if (!fs::exists(ready_file_at(perch.path), ec)) continue;
    // The Self's id is the name of the folder two levels above the nested psyche perch.
    auto self = AgentId::parse(perch.path.parent_path().parent_path().filename().string());
    // The parsed Self's psyche id must equal this perch's id, so a stray nested perch is skipped.
    if (self && self->psyche() == perch.id) selves.push_back(std::move(*self));
  }
  // Sorted, so the STOPPED lines come out in id order.
  std::sort(selves.begin(), selves.end());
  return selves;
}

int run_live_stop(const cli::live::Stop& command) {
  if (command.all) {
    const std::vector<AgentId> selves = selves_with_live_psyche();
    for (const AgentId& self : selves) {
      // A Self whose signoff fails prints nothing, and --all still exits 0.
      if (sign_off_psyche(self, std::nullopt)) print_out("STOPPED:" + self.str());
    }
    // An empty list is only reported: the exit status stays 0.
    if (selves.empty()) print_err("no live agents to stop");
    return 0;
  }
  // --all takes precedence over any id given. Without it, a missing id is a usage error, exit 2.
  if (!command.id) {
    return refuse("error: live stop needs an ID or --all", 2);
  }
  const std::string& id = *command.id;
  const auto self = AgentId::parse(id);
  if (!self) return refuse(self.error());
  if (!sign_off_psyche(*self, std::nullopt)) {
    return refuse(fmt::format("NOT_LIVE:{} (no psyche perch is up)", id));
  }
  print_out("STOPPED:" + id);
  return 0;
}

}  // namespace tamsel
