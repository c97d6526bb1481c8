#include "live/spine_pair.hpp"

#include "common/perch/atomic_write.hpp"
#include "common/base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"

namespace tamsel {

SpinePair spine_pair_for(std::string_view base) {
  return {std::string(base) + "-spine", std::string(base) + "-touch"};
}

Result<void> check_spine_pair(std::string_view spine_id, std::string_view touch_id) {
  if (!id_is_valid(spine_id) || classify(spine_id) != PerchKind::Spine) {
    return std::unexpected(invalid_id(spine_id));
  }
  if (!id_is_valid(touch_id) || classify(touch_id) != PerchKind::Touch) {
    return std::unexpected(invalid_id(touch_id));
  }
  return {};
}

Result<std::filesystem::path> loop_log_path(const SpinePair& pair, std::string_view loop,
                                            std::string_view own_id) {
  if (auto checked = check_spine_pair(pair.spine_id, pair.touch_id); !checked) {
    return std::unexpected(checked.error());
  }
  const std::filesystem::path logs = vmr_home() / "logs";
  if (auto ec = create_folders(logs))
    return fail("cannot create " + logs.string() + ": " + ec.message());
  return logs / (std::string(loop) + "-" + std::string(own_id) + ".log");
}

Result<std::filesystem::path> set_up_loop_perch(std::string_view id, PerchState state) {
  PerchSetup setup;
  setup.id = std::string(id);
  setup.state = state;
  setup.pid = PidValue::number(platform::current_pid());
  setup.session_id = fallback_session_id();
  return set_up_perch(setup);
}

bool loop_perch_is_mine(const std::filesystem::path& perch) {
  auto info = read_info_json(info_file_at(perch));
  const std::uint32_t* pid = info ? info->pid.as_number() : nullptr;
  return pid && *pid == platform::current_pid();
}

}  // namespace tamsel
