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

// How long a listener of ours may run before it marks the home it uses: it
// does so as it starts, which comes before anything there names it. One that has run longer without a mark makes none (an older
// build), and its home cannot be told.
constexpr std::chrono::milliseconds kMarkGrace{3000};
// How often the end looks again while a listener may still mark its home.
constexpr std::chrono::milliseconds kMarkLookAgain{20};

// Where a listener's command line holds its id (as recorded_listener
// takes them): `poll <id>`, `_spine-wrapper <spine> ...` and
// `_touch-wrapper <spine> <touch>`.
constexpr platform::IdPlace kListenerPlaces[] = {
    {"poll", 0}, {"_spine-wrapper", 0}, {"_touch-wrapper", 1}};

// Which home `held` uses, while it still runs: what /proc said is of this
// process only while it does. Nothing once it has ended.
std::optional<ProcessHome> home_of(const HeldProcess& held,
                                   const std::optional<platform::FolderId>& home) {
  const ProcessHome its = home ? process_home(held.pid(), *home) : ProcessHome::Untold;
  if (!held.runs()) return std::nullopt;
  return its;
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

// The first of `untold` that has run long enough to have marked its home:
// it will not, and is left running.
std::optional<ListenerLeft> untold_for_good(const std::vector<HeldProcess>& untold) {
  for (const HeldProcess& listener : untold) {
    if (listener.running_for() >= kMarkGrace) {
      return ListenerLeft{listener.pid(), "which home it uses cannot be told"};
    }
  }
  return std::nullopt;
}

// Once none runs, the record names none by number; a listener that started
// since the last look and wrote its own pid keeps it.
void mark_record_busy(const fs::path& perch, const std::optional<platform::FolderId>& home) {
  change_recorded_pid(perch / "info.json", [&](const PidValue& named) -> std::optional<PidValue> {
    const std::uint32_t* pid = named.as_number();
    if (pid == nullptr || *pid == 0) return std::nullopt;
    if (auto held = HeldProcess::find(recorded_listener(perch, *pid))) {
      const std::optional<ProcessHome> its = home_of(*held, home);
      if (its && *its != ProcessHome::Another) return std::nullopt;
    }
    return PidValue::text("BUSY");
  });
}

// The records of many perches (`which` of `perches`) marked side by side:
// each mark is a durable write of its own, and the file system commits the
// flushes that wait together at once, where one after another each waits
// for a commit of its own.
void mark_records_busy(std::span<const fs::path> perches, std::span<const std::size_t> which,
                       const std::optional<platform::FolderId>& home) {
  constexpr std::size_t kWriters = 32;
  std::atomic<std::size_t> next{0};
  auto mark = [&] {
    for (std::size_t at; (at = next.fetch_add(1)) < which.size();) {
      mark_record_busy(perches[which[at]], home);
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
  look.home_ = this_home_folder();
  return look;
}

PerchListeners ListenerLook::listeners(const fs::path& perch) const {
  PerchListeners found;
  std::vector<std::uint32_t> seen;
  auto was_seen = [&](std::uint32_t pid) { return std::ranges::find(seen, pid) != seen.end(); };
  // `named`: by this home's record or registration. A copy that nothing
  // here names counts only once it marks this home: another program's
  // process whose words read as a listener's may mark none.
  auto take = [&](std::optional<HeldProcess> held, bool named, bool copy = false) {
    if (!held || was_seen(held->pid())) return;
    seen.push_back(held->pid());
    const std::optional<ProcessHome> its = home_of(*held, home_);
    if (!its || *its == ProcessHome::Another) return;
    if (copy && *its != ProcessHome::This) return;
    found.named = found.named || named;
    (*its == ProcessHome::This ? found.ours : found.untold).push_back(std::move(*held));
  };
  if (auto pid = get_pid_from_info(perch)) {
    take(HeldProcess::find(recorded_listener(perch, *pid)), true);
  }
  // The registration and the look name processes that run now, and so
  // began by now.
  platform::RecordedProcess pattern = recorded_listener(perch, 0);
  pattern.recorded = platform::FileTime::clock::now();
  if (auto row = registered_.find(pattern.id); row != registered_.end() && !was_seen(row->second)) {
    platform::RecordedProcess registered = pattern;
    registered.pid = row->second;
    take(HeldProcess::find(registered), true);
  }
  for (HeldProcess& held : processes_.find(pattern)) take(std::move(held), false);
  for (HeldProcess& held : processes_.find_copies(pattern)) take(std::move(held), false, true);
  return found;
}

std::optional<std::uint32_t> ListenerLook::registered_pid(std::string_view id) const {
  const auto row = registered_.find(id);
  if (row == registered_.end()) return std::nullopt;
  return row->second;
}

std::vector<std::string> ListenerLook::named_ids() const {
  std::vector<std::string> ids = processes_.ids_at(kListenerPlaces);
  for (const auto& row : registered_) ids.push_back(row.first);
  return ids;
}

std::vector<std::optional<ListenerLeft>> end_listeners(std::span<const fs::path> perches) {
  std::vector<std::optional<ListenerLeft>> left(perches.size());
  std::vector<std::size_t> pending(perches.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  const std::optional<platform::FolderId> home = this_home_folder();
  for (int round = 0; !pending.empty();) {
    const ListenerLook look = ListenerLook::take();
    std::vector<std::size_t> again, ended;
    bool ending = false;
    for (const std::size_t i : pending) {
      const PerchListeners found = look.listeners(perches[i]);
      if (found.ours.empty()) {
        if (found.untold.empty()) {
          ended.push_back(i);
        } else if (auto untold = untold_for_good(found.untold)) {
          left[i] = std::move(untold);
        } else {
          again.push_back(i);  // one may mark its home yet
        }
      } else if (round == kEndRounds) {
        left[i] =
            ListenerLeft{found.ours.front().pid(), "new ones start as fast as they are ended"};
      } else if (auto not_ended = end_found(found.ours)) {
        left[i] = std::move(not_ended);
      } else {
        again.push_back(i);
        ending = true;
      }
    }
    mark_records_busy(perches, ended, home);
    pending = std::move(again);
    if (ending) {
      ++round;
    } else if (!pending.empty()) {
      std::this_thread::sleep_for(kMarkLookAgain);
    }
  }
  return left;
}

std::optional<ListenerLeft> end_listeners(const fs::path& perch) {
  return end_listeners(std::span<const fs::path>(&perch, 1)).front();
}

}  // namespace tamsel
