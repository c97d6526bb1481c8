/*
 * Checks the spine and touch ids as a pair and gives both loops the same setup: a log path under
 * the logs folder, a flat perch whose record names this process, and a test that the perch still
 * names it. check_spine_pair checks the spine id before the touch id, so a pair where both are bad
 * reports the spine's. For example, spine_pair_for("ab") checks "ab-spine" and then "ab-touch".
 */
#include "live/spine_pair.hpp"

#include "common/perch/atomic_write.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"

namespace tamsel {

Result<SpinePair> check_spine_pair(std::string_view spine_id, std::string_view touch_id) {
  auto spine = AgentId::parse(spine_id);
  // A well-formed id of the wrong kind is refused too: parsing alone is not enough.
  if (!spine || classify(spine_id) != PerchKind::Spine)
    return std::unexpected(invalid_id(spine_id));
  auto touch = AgentId::parse(touch_id);
  if (!touch || classify(touch_id) != PerchKind::Touch)
    return std::unexpected(invalid_id(touch_id));
  return SpinePair{std::move(*spine), std::move(*touch)};
}

Result<SpinePair> spine_pair_for(std::string_view base) {
  return check_spine_pair(std::string(base) + "-spine", std::string(base) + "-touch");
}

Result<std::filesystem::path> loop_log_path(std::string_view loop, const AgentId& own_id) {
  const std::filesystem::path logs = logs_dir();
  // A failure to make the logs folder comes back with the folder's path and the system's message,
  // and no path is given.
  if (auto ec = create_folders(logs))
    return fail("cannot create " + logs.string() + ": " + ec.message());
  return logs / (std::string(loop) + "-" + own_id.str() + ".log");
}

Result<std::filesystem::path> set_up_loop_perch(const AgentId& id, PerchState state) {
  PerchSetup setup;
  setup.id = id.str();
  setup.state = state;
  setup.pid = PidValue::number(platform::current_pid());
  setup.session_id = fallback_session_id();
  return set_up_perch(setup);
}

bool loop_perch_is_mine(const std::filesystem::path& perch) {
  auto info = read_info_json(info_file_at(perch));
  // A missing record, or a pid recorded as text rather than a number, counts as not this
  // process's.
  const std::uint32_t* pid = info ? info->pid.as_number() : nullptr;
  return pid && *pid == platform::current_pid();
}

}  // namespace tamsel
