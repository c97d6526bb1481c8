#include "live/list_psyches.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/perch/id_validate.hpp"

namespace tamsel {

namespace {

// "PSYCHE:<id> self=<self> wrapper=<running|stopped> listener=<online|offline>".
std::string psyche_line(const PerchEntry& perch) {
  // The record's parent names the Self; an older record without one leaves
  // the id's own suffix to tell.
  std::string self = perch.info.parent_id.value_or(std::string(inferred_parent(perch.id).value_or("")));
  return fmt::format("PSYCHE:{} self={} wrapper={} listener={}", perch.id, self,
                     is_wrapper_alive(self) ? "running" : "stopped",
                     is_perch_online_at(perch.path) ? "online" : "offline");
}

}  // namespace

int run_live_list_psyches(const cli::live::ListPsyches&) {
  for (const PerchEntry& perch : enumerate_perches()) {
    if (classify(perch.id) != PerchKind::Psyche) continue;
    std::fputs((psyche_line(perch) + "\n").c_str(), stdout);
  }
  return 0;
}

}  // namespace tamsel
