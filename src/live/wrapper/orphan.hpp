#pragma once
// The backstop for a Self that vanished without a signoff: its window was
// closed or its process killed. When the Self's perch looks gone, the
// wrapper first distils the Self's last session into an echo commune and
// waits for it, then waits a grace period and looks again, and only when
// the Self is still gone does it send its own psyche an init_signoff and
// end. A Self that comes back in the grace period leaves no envelope
// behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

inline constexpr std::chrono::seconds kOrphanGrace{5};

// What the blocking echo commune did: its exit code and how many bytes it
// wrote to each stream (the output itself is dropped), or why it could not
// start.
struct OrphanFireCaptured {
  std::int32_t exit_code = -1;
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
  friend bool operator==(const OrphanFireCaptured&, const OrphanFireCaptured&) = default;
};
struct OrphanFireSpawnFailed {
  std::string error;
  friend bool operator==(const OrphanFireSpawnFailed&, const OrphanFireSpawnFailed&) = default;
};
using DispatchOutcome = std::variant<OrphanFireCaptured, OrphanFireSpawnFailed>;

// "_echo-commune", "--force", then the three values as they are.
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid,
                                                std::string_view self_id,
                                                std::string_view psyche_id);

// Runs `exe` with `args` to its end, without a time limit, standard input
// closed and the wrapper's environment.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args);

// The Self's perch holds `ready`, and the Claude Code process its record
// names (parent_pid, else the listener's pid) is alive; a record without a
// usable pid counts as alive.
bool self_is_alive(const AgentId& self_id);

// True ends the loop.
inline bool classify_orphan_return(bool still_gone) { return still_gone; }

// Sleeps the grace period.
void wait_orphan_grace();

// False while the Self lives (nothing logged). Otherwise: the forced echo
// commune over its recorded session (skipped, with a log line, without a
// session id in the shape of a Claude session id), `grace_wait`, the
// liveness test again, and for a Self still gone the init_signoff envelope
// into the psyche's spool (when its `ready` file exists) and true.
bool check_orphan(WrapperState& state, const std::function<void()>& grace_wait = wait_orphan_grace);

}  // namespace tamsel::wrapper
