#pragma once
// Firing due alarms: each becomes a "TIMED PULSE" message in a perch's spool,
// where the perch's listener prints it like any other message. An alarm
// leaves the list once its message is stored; one whose spool write failed
// stays, and fires at a later step. Its failure is said once, not at every
// step that tries it again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/perch/agent_id.hpp"
#include "common/perch/alarms.hpp"

namespace tamsel {

// "TIMED PULSE (target=<target_time>; fired=<fired_time>): <message>".
std::string timed_pulse_body(std::string_view target_time, std::string_view fired_time,
                             std::string_view message);

// The failures already said, kept from one step of a listener's loop to the
// next: an alarm that fails again as it failed at the step before is not
// said again. It is said anew when its error changes, and once it has fired
// or left the list it is forgotten. The same holds for the list's lock.
class FireErrors {
 public:
  // True when `entry` failing with `error` is to be said: it did not fail so
  // at the previous step.
  bool is_new(const AlarmEntry& entry, const std::string& error);
  // Ends a step: an alarm that did not fail at it is forgotten.
  void end_step();

  // True when the lock failing with `error` is to be said; a lock taken
  // forgets the failure.
  bool is_new_lock_error(const std::string& error);
  void lock_taken() { lock_error_.reset(); }

 private:
  std::vector<std::pair<AlarmEntry, std::string>> previous_;
  std::vector<std::pair<AlarmEntry, std::string>> current_;
  std::optional<std::string> lock_error_;
};

struct FireOutcome {
  AlarmList remaining;  // the entries not yet due or not stored, in their order
  std::size_t fired = 0;
};

// Spools every entry due now into the perch of `target`, sent by `target`
// itself. A failed write keeps its entry in `remaining` and is reported on
// standard error as "[FIRE-ERROR]" unless `said` has it from the step before.
FireOutcome fire_expired_inline(const AlarmList& entries, const AgentId& target,
                                FireErrors& said);

// The listener's drain: when `cache` holds a due entry, takes the lock of
// the list in `path`, reads the file again, fires what is due in it and
// writes back the rest, so that an alarm appended meanwhile stays. `cache`
// becomes the list as it now stands. Without a file the cache is the list.
// Nothing is written when nothing fired. `said` is the listener's, kept from
// one drain to the next.
void drain_due_into_cache(AlarmList& cache, const AgentId& target,
                          const std::filesystem::path& path, FireErrors& said);

}  // namespace tamsel
