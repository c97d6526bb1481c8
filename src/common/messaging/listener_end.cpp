#include "common/messaging/listener_end.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/messaging/registry.hpp"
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

// The perch's listener as `pid`, started by the time its record was last
// written, and of this home.
platform::RecordedProcess this_homes_listener(const fs::path& perch, std::uint32_t pid) {
  platform::RecordedProcess record = recorded_listener(perch, pid);
  record.also = process_shares_home;
  return record;
}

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
    if (HeldProcess::find(this_homes_listener(perch, *pid))) return std::nullopt;
    return PidValue::text("BUSY");
  });
}

// The records of many perches (`which` of `perches`) marked side by side:
// each mark is a durable write of its own, and the file system commits the
// flushes that wait together at once, where one after another each waits
// for a commit of its own.
void mark_records_busy(std::span<const fs::path> perches, std::span<const std::size_t> which) {
  constexpr std::size_t kWriters = 32;
  std::atomic<std::size_t> next{0};
  auto mark = [&] {
    for (std::size_t at; (at = next.fetch_add(1)) < which.size();) {
      mark_record_busy(perches[which[at]]);
    }
  };
  std::vector<std::jthread> writers;
  for (std::size_t w = 1; w < std::min(kWriters, which.size()); ++w) {
    // Where no more threads may start, the ones that did (and this one)
    // mark the rest.
    try {
      writers.emplace_back(mark);
    } catch (const std::system_error&) {
      break;
    }
  }
  mark();
}

}  // namespace

ListenerLook ListenerLook::take() {
  ListenerLook look;
  look.processes_ = platform::ProgramProcesses::look();
  look.registered_ = registered_pids(tamselery_dir());
  return look;
}

std::vector<HeldProcess> ListenerLook::listeners(const fs::path& perch) const {
  std::vector<HeldProcess> found;
  auto take = [&](std::optional<HeldProcess> held) {
    if (!held) return;
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const HeldProcess& one) { return one.pid() == held->pid(); });
    if (!seen) found.push_back(std::move(*held));
  };
  if (auto pid = get_pid_from_info(perch)) take(HeldProcess::find(this_homes_listener(perch, *pid)));
  // The registration and the look name processes that run now, and so
  // began by now.
  platform::RecordedProcess pattern = this_homes_listener(perch, 0);
  pattern.recorded = platform::FileTime::clock::now();
  if (auto row = registered_.find(pattern.id); row != registered_.end()) {
    platform::RecordedProcess registered = pattern;
    registered.pid = row->second;
    take(HeldProcess::find(registered));
  }
  for (HeldProcess& held : processes_.find(pattern)) take(std::move(held));
  return found;
}

std::vector<std::optional<ListenerLeft>> end_listeners(std::span<const fs::path> perches) {
  std::vector<std::optional<ListenerLeft>> left(perches.size());
  std::vector<std::size_t> pending(perches.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  for (int round = 0; !pending.empty(); ++round) {
    const ListenerLook look = ListenerLook::take();
    std::vector<std::size_t> again, ended;
    for (const std::size_t i : pending) {
      const std::vector<HeldProcess> found = look.listeners(perches[i]);
      if (found.empty()) {
        ended.push_back(i);
      } else if (round == kEndRounds) {
        left[i] = ListenerLeft{found.front().pid(), "new ones start as fast as they are ended"};
      } else if (auto not_ended = end_found(found)) {
        left[i] = std::move(not_ended);
      } else {
        again.push_back(i);
      }
    }
    mark_records_busy(perches, ended);
    pending = std::move(again);
  }
  return left;
}

std::optional<ListenerLeft> end_listeners(const fs::path& perch) {
  return end_listeners(std::span<const fs::path>(&perch, 1)).front();
}

}  // namespace tamsel
