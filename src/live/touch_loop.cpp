#include "live/touch_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/messaging/deliver.hpp"
#include "common/base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/orphans.hpp"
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

constexpr std::string_view kPidPrefix = ".psyche-wrapper-";
constexpr std::string_view kPidSuffix = ".pid";

// The Self a pid file's name is for, when it is one and the id passes.
std::optional<std::string> self_of_pid_file(const std::string& name) {
  if (name.size() <= kPidPrefix.size() + kPidSuffix.size() || !name.starts_with(kPidPrefix) ||
      !name.ends_with(kPidSuffix)) {
    return std::nullopt;
  }
  std::string self =
      name.substr(kPidPrefix.size(), name.size() - kPidPrefix.size() - kPidSuffix.size());
  if (!id_is_valid(self)) return std::nullopt;
  return self;
}

bool psyche_perch_is_up(const std::string& self_id) {
  const auto self = AgentId::parse_name(self_id);
  if (!self) return false;
  auto perch = nested_perch_dir(*self, self->psyche());
  return perch && exists_no_follow(ready_file_at(*perch));
}

// Waits one round, in slices, so that a stop signal ends the wait soon.
void wait_round() {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); waited < kTouchRound; waited += kSlice) {
    if (platform::stop_requested()) return;
    std::this_thread::sleep_for(kSlice);
  }
}

class TouchLoop {
 public:
  TouchLoop(const cli::TouchWrapper& ids, fs::path perch, fs::path log)
      : ids_(ids), perch_(std::move(perch)), log_(std::move(log)) {}

  // Gives why the loop ended.
  std::string run() {
    while (!platform::stop_requested()) {
      if (!exists_no_follow(ready_file_at(perch_))) return "ready file gone";
      if (!is_perch_online(ids_.spine_id)) return "spine " + ids_.spine_id + " is gone";
      for (const DeadWrapper& dead : dead_psyche_wrappers()) tell(dead);
      wait_round();
    }
    return fmt::format("stopped by {}", platform::stop_signal_name(platform::stop_signal()));
  }

 private:
  void tell(const DeadWrapper& dead) {
    if (told_.contains({dead.self_id, dead.pid})) return;
    const std::string psyche_id = dead.self_id + "-psyche";
    auto sent = deliver_message(ids_.spine_id, ids_.touch_id, psyche_dead_notice(psyche_id));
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

  const cli::TouchWrapper& ids_;
  fs::path perch_;
  fs::path log_;
  std::set<std::pair<std::string, std::uint32_t>> told_;
};

}  // namespace

std::vector<DeadWrapper> dead_psyche_wrappers() {
  std::vector<DeadWrapper> dead;
  std::error_code ec;
  fs::directory_iterator it(status_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto self = self_of_pid_file(it->path().filename().string());
    if (!self) continue;
    auto file = psyche_wrapper_pid_file(*self);
    if (!file) continue;
    auto pid = read_pid_file(*file);
    if (!pid || platform::is_process_alive(*pid) || !psyche_perch_is_up(*self)) continue;
    dead.push_back({std::move(*self), *pid});
  }
  std::sort(dead.begin(), dead.end(),
            [](const DeadWrapper& a, const DeadWrapper& b) { return a.self_id < b.self_id; });
  return dead;
}

std::string psyche_dead_notice(std::string_view psyche_id) {
  return std::string(kPsycheDeadPrefix) + std::string(psyche_id);
}

int run_touch_wrapper(const cli::TouchWrapper& command) {
  auto log = loop_log_path({command.spine_id, command.touch_id}, "touch-wrapper", command.touch_id);
  if (!log) {
    return refuse(log.error());
  }
  auto perch = set_up_loop_perch(command.touch_id, PerchState::Touch);
  if (!perch) {
    wrapper::append_log_line(*log, "touch did not start: " + perch.error().message);
    return refuse(perch.error());
  }
  platform::catch_stop_signals();
  wrapper::append_log_line(*log, fmt::format("touch started spine={} pid={}", command.spine_id,
                                             platform::current_pid()));
  const std::string reason = TouchLoop(command, *perch, *log).run();
  soft_stop_perch(*perch);
  wrapper::append_log_line(*log, "touch ended: " + reason);
  return 0;
}

}  // namespace tamsel
