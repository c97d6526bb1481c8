#include "common/messaging/listener_end.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/messaging/registry.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/record_lock.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

namespace {

namespace fs = std::filesystem;
using platform::HeldProcess;

// How long an ended listener may take to go, at most: SIGKILL cannot be
// caught, so only a process stuck in the kernel takes long.
constexpr std::chrono::seconds kEndBound{10};

// Looks for the listeners again after those found have ended: one started
// meanwhile is ended in the next round.
constexpr int kEndRounds = 3;

std::optional<ListenerLeft> end_found(const std::vector<HeldProcess>& found) {
  std::optional<ListenerLeft> left;
  for (const HeldProcess& listener : found) {
    auto killed = listener.kill();
    // One that ended by itself since it was found is as good as ended.
    if (!killed && !listener.wait_ended(std::chrono::milliseconds(0))) {
      left = ListenerLeft{listener.pid(), killed.error().message};
    } else if (!listener.wait_ended(kEndBound)) {
      left = ListenerLeft{listener.pid(),
                          fmt::format("it has not ended within {} s of SIGKILL", kEndBound.count())};
    }
  }
  return left;
}

// Once none runs, the record names none by number; a listener that started
// since the last look and wrote its own pid keeps it.
void mark_record_busy(const fs::path& perch) {
  change_recorded_pid(perch / "info.json", [&](const PidValue& named) -> std::optional<PidValue> {
    const std::uint32_t* pid = named.as_number();
    if (pid == nullptr || *pid == 0) return std::nullopt;
    if (platform::is_recorded_process_alive(recorded_listener(perch, *pid))) return std::nullopt;
    return PidValue::text("BUSY");
  });
}

}  // namespace

std::vector<HeldProcess> listeners_running(const fs::path& perch) {
  std::vector<HeldProcess> found;
  auto take = [&](std::optional<HeldProcess> held) {
    if (!held) return;
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const HeldProcess& one) { return one.pid() == held->pid(); });
    if (!seen) found.push_back(std::move(*held));
  };
  // The record's and the registration's are this home's by where they are
  // kept; any other must show that it is.
  if (auto record = recorded_listener(perch)) take(HeldProcess::find(*record));
  platform::RecordedProcess pattern = recorded_listener(perch, 0);
  pattern.recorded = platform::FileTime::clock::now();  // any that runs now began by now
  if (auto id = AgentId::parse(pattern.id)) {
    if (auto row = lookup_agent(*id, tamselery_dir())) {
      platform::RecordedProcess registered = pattern;
      registered.pid = row->pid;
      take(HeldProcess::find(registered));
    }
  }
  for (HeldProcess& held : platform::find_every_recorded_process(pattern)) {
    if (process_shares_home(held.pid())) take(std::move(held));
  }
  return found;
}

std::optional<ListenerLeft> end_listeners(const fs::path& perch) {
  for (int round = 0;; ++round) {
    const std::vector<HeldProcess> found = listeners_running(perch);
    if (found.empty()) {
      mark_record_busy(perch);
      return std::nullopt;
    }
    if (round == kEndRounds) {
      return ListenerLeft{found.front().pid(), "new ones start as fast as they are ended"};
    }
    if (auto left = end_found(found)) return left;
  }
}

}  // namespace tamsel
