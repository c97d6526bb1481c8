#pragma once
// Firing due alarms: each becomes a "TIMED PULSE" message in a perch's spool,
// where the perch's listener prints it like any other message. An alarm
// leaves the list once its message is stored; one whose spool write failed
// stays, and fires at a later step.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/perch/agent_id.hpp"
#include "common/perch/alarms.hpp"

namespace tamsel {

// "TIMED PULSE (target=<target_time>; fired=<fired_time>): <message>".
std::string timed_pulse_body(std::string_view target_time, std::string_view fired_time,
                             std::string_view message);

struct FireOutcome {
  AlarmList remaining;  // the entries not yet due or not stored, in their order
  std::size_t fired = 0;
};

// Spools every entry due now into the perch of `target`, sent by `target`
// itself. A failed write is reported on standard error as "[FIRE-ERROR]"
// and keeps its entry in `remaining`.
FireOutcome fire_expired_inline(const AlarmList& entries, const AgentId& target);

// The listener's drain: when `cache` holds a due entry, takes the lock of
// the list in `path`, reads the file again, fires what is due in it and
// writes back the rest, so that an alarm appended meanwhile stays. `cache`
// becomes the list as it now stands. Without a file the cache is the list.
// Nothing is written when nothing fired.
void drain_due_into_cache(AlarmList& cache, const AgentId& target,
                          const std::filesystem::path& path);

}  // namespace tamsel
