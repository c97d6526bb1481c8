/*
 * Detects that the Self has gone and winds the psyche down. check_orphan tests the Self's
 * liveness, fires a forced echo commune for its session, waits the grace period through the given
 * hook, and tests again; only then does it send the psyche an INIT_SIGNOFF envelope. The echo fire
 * runs before the grace wait, so it happens even when the Self then recovers.
 */
#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/perch/ancestry.hpp"
#include "common/messaging/deliver.hpp"
#include "common/context/init_signoff.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/spawn.hpp"
#include "common/tracked/stamp.hpp"
#include "base/time.hpp"
#include "live/wrapper/self_session.hpp"

namespace tamsel::wrapper {

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid,
                                                std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune", "--force", std::string(session_uuid), std::string(self_id),
          std::string(psyche_id)};
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args) {
  // The child's output is reported only by its byte counts.
  auto run = spawn_capture_no_inherit(exe, args, {});
  if (!run) return OrphanFireSpawnFailed{run.error()};
  return OrphanFireCaptured{run->exit_code, run->stdout.size(), run->stderr.size()};
}

bool self_is_alive(const AgentId& self_id) {
  auto perch = perch_dir(self_id);
  // A perch path that cannot be resolved counts as alive, so that error never starts the orphan
  // path.
  if (!perch) return true;
  std::error_code ec;
  // A missing ready file means the Self is gone, and an error from exists counts the same.
  if (!std::filesystem::exists(ready_file_at(*perch), ec)) return false;
  // The recorded Claude process decides when there is one; otherwise the listener decides, and
  // with neither recorded the Self counts as alive.
  if (auto claude = recorded_claude(*perch)) return platform::is_recorded_process_alive(*claude);
  if (auto listener = recorded_listener(*perch)) {
    return platform::is_recorded_process_alive(*listener);
  }
  return true;
}

void wait_orphan_grace() { std::this_thread::sleep_for(kOrphanGrace); }

bool check_orphan(WrapperState& state, const std::function<void()>& grace_wait) {
  if (self_is_alive(state.self_id)) return false;
  if (auto session = echo_session_of_self(state, "orphan-path")) {
    state.log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
    const DispatchOutcome outcome =
        dispatch_orphan_fire(state.exe, build_orphan_fire_args(*session, state.self_id, state.psyche_id));
    if (const auto* ran = std::get_if<OrphanFireCaptured>(&outcome)) {
      state.log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                            ran->exit_code, ran->stdout_bytes, ran->stderr_bytes));
    } else {
      state.log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                            std::get<OrphanFireSpawnFailed>(outcome).error));
    }
  }
  state.log("Self parent session is gone (orphan detected via parent_pid), entering grace period "
            "before INIT_SIGNOFF");
  grace_wait();
  if (self_is_alive(state.self_id)) {
    state.log("Self parent recovered during grace period, continuing normally");
    return false;
  }
  state.log("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  const std::string envelope =
      compose_init_signoff_payload(state.self_id, now_local_iso(), stamp(), std::nullopt);
  auto psyche_perch = state.nested_psyche_perch();
  std::error_code ec;
  // The signoff goes only to a psyche whose ready file is still there.
  if (psyche_perch && std::filesystem::exists(ready_file_at(*psyche_perch), ec)) {
    deliver_body_anonymous(state.psyche_id, envelope);
  }
  return classify_orphan_return(true);
}

}  // namespace tamsel::wrapper
