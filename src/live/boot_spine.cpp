/*
 * Starts a Self's spine supervisor as a detached copy of this program and waits until it is up.
 * The id must parse and name a Self, and a per-spine file lock is taken before the perch is looked
 * at. A spine already online is reported and left alone. Otherwise the spawned pid is polled
 * against the perch record and its own liveness until one settles or kSpineBootWait passes.
 */
#include "live/boot_spine.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "cli/child_args.hpp"
#include "common/perch/ancestry.hpp"
#include "base/file_lock.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "live/spine_pair.hpp"
#include "platform/detach.hpp"
#include "platform/process.hpp"
#include "platform/recorded_process.hpp"

namespace tamsel {

namespace {

// The pid in the spine's record while its perch is online.
std::optional<std::uint32_t> running_pid(const AgentId& spine_id) {
  // A perch that does not resolve, or is offline, reads as not running. An online perch whose
  // record yields no pid gives 0, which is still a value, so the caller treats it as running.
  auto perch = perch_dir(spine_id);
  if (!perch || !is_perch_online_at(*perch)) return std::nullopt;
  return get_pid_from_info(*perch).value_or(0);
}

enum class Came { Up, Ended, Late };

// Until the spine's record names `pid` on an online perch, the process
// ends, or the wait runs out.
Came wait_until_up(const AgentId& spine_id, std::uint32_t pid) {
  // Describes the child as expected, running _spine-wrapper under the spine's id, so
  // is_recorded_process_alive judges the pid against that record rather than the bare number.
  const platform::RecordedProcess started{.pid = pid,
                                          .recorded = std::chrono::system_clock::now(),
                                          .commands = {{"_spine-wrapper", 0}},
                                          .id = spine_id.str()};
  // steady_clock keeps the 10 s deadline from moving when the wall clock is set.
  const auto deadline = std::chrono::steady_clock::now() + kSpineBootWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The record is tested first, so once it names the new pid the answer is Up even if the
    // process has exited since.
    if (running_pid(spine_id) == pid) return Came::Up;
    if (!platform::is_recorded_process_alive(started)) return Came::Ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Came::Late;
}

}  // namespace

int run_live_boot_spine(const cli::live::BootSpine& command) {
  const std::string& base = command.id;
  if (!AgentId::parse(base) || classify(base) != PerchKind::Self_) return refuse(invalid_id(base));
  const auto checked = spine_pair_for(base);
  if (!checked) return refuse(invalid_id(base));
  const SpinePair& pair = *checked;
  // One boot at a time per spine, from the look at its perch until it is up.
  auto lock = FileLock::acquire(status_dir() / (".spine-wrapper-" + pair.spine_id.str()));
  if (!lock) {
    return refuse(fmt::format("START_FAILED:{} ({})", pair.spine_id, lock.error().message));
  }
  // The perch is looked at only while the lock is held, so two boots of one spine cannot both find
  // it offline and both spawn.
  if (auto running = running_pid(pair.spine_id)) {
    print_out(fmt::format("ALREADY_LIVE:{} (spine pid {} is running; nothing started)",
                          pair.spine_id, *running));
    return 0;
  }
  auto exe = platform::current_executable();
  if (!exe) return refuse(fmt::format("START_FAILED:{} ({})", pair.spine_id, exe.error().message));
  auto pid = platform::spawn_detached(
      exe->string(), cli::spine_wrapper_args(pair.spine_id, pair.touch_id), std::nullopt);
  if (!pid) {
    return refuse(fmt::format("START_FAILED:{} (the spine loop did not start: {})", pair.spine_id,
                              std::strerror(pid.error().error)));
  }
  switch (wait_until_up(pair.spine_id, *pid)) {
    case Came::Up:
      print_out(fmt::format("STARTED:{} touch={} pid={}", pair.spine_id, pair.touch_id, *pid));
      return 0;
    case Came::Ended:
      return refuse(fmt::format("START_FAILED:{} (the spine loop ended at once; its log is in {})",
                                pair.spine_id, logs_dir().string()));
    // Late leaves the switch for the refusal below, which names the pid and the wait in seconds
    // (10 by default).
    case Came::Late:
      break;
  }
  return refuse(fmt::format("START_FAILED:{} (the spine loop pid {} is not up after {} s)",
                            pair.spine_id, *pid, kSpineBootWait.count()));
}

}  // namespace tamsel
