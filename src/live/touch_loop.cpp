/*
 * Watches for psyche wrappers whose recorded process has died while their psyche perch is still
 * up, and sends each death to the spine as a message from the touch. run_touch_wrapper checks the
 * pair, opens the log, sets up the touch perch with this pid, catches stop signals, and runs
 * TouchLoop. It soft-stops the perch afterwards only if the perch still names this process. Each
 * round of the loop rescans the status folder's pid file names. The loop remembers every (Self,
 * pid) it has told, so each dead wrapper is reported once.
 */
#include "live/touch_loop.hpp"

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "common/messaging/deliver.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "common/messaging/spine_notice.hpp"
#include "live/spine_pair.hpp"
#include "live/wrapper/log.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The Self a pid file's name is for, when it is one and the id passes.
std::optional<AgentId> self_of_pid_file(const std::string& name) {
  // A name that is not a wrapper pid file's gives nothing.
  const auto self_id = wrapper_pid_file_self(name);
  if (!self_id) return std::nullopt;
  auto self = AgentId::parse(*self_id);
  if (!self) return std::nullopt;
  return std::move(*self);
}

bool psyche_perch_is_up(const AgentId& self) {
  auto perch = nested_perch_dir(self, self.psyche());
  return perch && exists_no_follow(ready_file_at(*perch));
}

// The process the spine's record names while its perch is online.
std::optional<std::uint32_t> online_spine_pid(const AgentId& spine_id) {
  auto perch = perch_dir(spine_id);
  // An offline or missing spine perch gives no pid, as does a record whose pid is not a number.
  if (!perch || !is_perch_online_at(*perch)) return std::nullopt;
  auto info = read_info_json(info_file_at(*perch));
  if (!info || !info->pid.as_number()) return std::nullopt;
  return *info->pid.as_number();
}

// Waits one round; a stop signal ends the wait.
void wait_round() {
  // Polls no descriptors, so this is a sleep of kTouchRound milliseconds; it is skipped when a
  // stop is already pending.
  if (!platform::stop_requested()) ::poll(nullptr, 0, static_cast<int>(kTouchRound.count()));
}

class TouchLoop {
 public:
  TouchLoop(const SpinePair& ids, fs::path perch, fs::path log)
      : ids_(ids), perch_(std::move(perch)), log_(std::move(log)) {}

  // Gives why the loop ended.
  // A touch serves the spine that was up when it started: one started
  // again under the same id has its own touch.
  std::string run() {
    // Taken once at start. If the spine was not online then, the first round ends the loop.
    const std::optional<std::uint32_t> spine_pid = online_spine_pid(ids_.spine_id);
    while (!platform::stop_requested()) {
      if (!exists_no_follow(ready_file_at(perch_))) return "ready file gone";
      if (!loop_perch_is_mine(perch_)) return "touch " + ids_.touch_id.str() + " was started again";
      // A spine restarted under the same id, for example pid 400 becoming 512, also counts as
      // gone.
      if (!spine_pid || online_spine_pid(ids_.spine_id) != spine_pid) {
        return "spine " + ids_.spine_id.str() + " is gone";
      }
      for (const DeadWrapper& dead : dead_psyche_wrappers()) tell(dead);
      wait_round();
    }
    return fmt::format("stopped by {}", platform::stop_signal_name(platform::stop_signal()));
  }

 private:
  void tell(const DeadWrapper& dead) {
    // A (Self, pid) already told is skipped on every later round.
    if (told_.contains({dead.self_id, dead.pid})) return;
    const AgentId psyche_id = dead.self_id.psyche();
    auto sent = deliver_message(ids_.spine_id, ids_.touch_id, psyche_dead_notice(psyche_id));
    // A failed delivery is not recorded, so the next round tries it again.
    if (!sent) {
      log(fmt::format("[PSYCHE-DEAD] {} (wrapper pid {} gone): {} not reached: {}", psyche_id,
                      dead.pid, ids_.spine_id, sent.error().message));
      return;
    }
    told_.insert({dead.self_id, dead.pid});
    log(fmt::format("[PSYCHE-DEAD] {} (wrapper pid {} gone): told {}", psyche_id, dead.pid,
                    ids_.spine_id));
  }

  void log(std::string_view message) const { wrapper::append_log_line(log_, message); }

  // A reference: the SpinePair must outlive the loop, as the one in run_touch_wrapper does.
  const SpinePair& ids_;
  fs::path perch_;
  fs::path log_;
  // Keyed by pid as well, so a later wrapper of the same Self that dies is told again.
  std::set<std::pair<AgentId, std::uint32_t>> told_;
};

}  // namespace

std::optional<std::uint32_t> dead_psyche_wrapper(const AgentId& self) {
  auto wrapper = recorded_wrapper(self);
  // Nothing when there is no recorded wrapper, when its process lives, or when the psyche perch is
  // down.
  if (!wrapper || platform::is_recorded_process_alive(*wrapper) || !psyche_perch_is_up(self)) {
    return std::nullopt;
  }
  return wrapper->pid;
}

std::vector<DeadWrapper> dead_psyche_wrappers() {
  std::vector<DeadWrapper> dead;
  std::error_code ec;
  fs::directory_iterator it(status_dir(), ec);
  // A missing status folder, or a read error, ends the scan with what was found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto self = self_of_pid_file(it->path().filename().string());
    if (!self) continue;
    if (auto pid = dead_psyche_wrapper(*self)) dead.push_back({*self, *pid});
  }
  // Sorted by Self id, so the deaths are told in a fixed order each round.
  std::sort(dead.begin(), dead.end(),
            [](const DeadWrapper& a, const DeadWrapper& b) { return a.self_id < b.self_id; });
  return dead;
}

int run_touch_wrapper(const cli::TouchWrapper& command) {
  const auto pair = check_spine_pair(command.spine_id, command.touch_id);
  if (!pair) return refuse(pair.error());
  // Without a log the refusal cannot be logged, so it only goes to the caller.
  auto log = loop_log_path("touch-wrapper", pair->touch_id);
  if (!log) {
    return refuse(log.error());
  }
  auto perch = set_up_loop_perch(pair->touch_id, PerchState::Touch);
  if (!perch) {
    // Logged before refusing, since the log path already exists.
    wrapper::append_log_line(*log, "touch did not start: " + perch.error().message);
    return refuse(perch.error());
  }
  platform::catch_stop_signals();
  wrapper::append_log_line(*log, fmt::format("touch started spine={} pid={}", command.spine_id,
                                             platform::current_pid()));
  const std::string reason = TouchLoop(*pair, *perch, *log).run();
  // A touch started again under this id owns the perch now and must not have it stopped.
  if (loop_perch_is_mine(*perch)) soft_stop_perch(*perch);
  wrapper::append_log_line(*log, "touch ended: " + reason);
  return 0;
}

}  // namespace tamsel
