#include "platform/recorded_process.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "cli/command_words.hpp"
#include "platform/parent_walk.hpp"
#include "platform/process.hpp"

namespace tamsel::platform {

namespace {

// What the measure of a process's start may be off by against a file's
// modification time. The start is known in ticks after the boot and comes
// out as a moment of the system clock only by the clock as it is now: a clock
// stepped forward since (a time service setting it right, a clock kept in
// local time) moves every start that much later. A day covers any such step;
// a process that started a day after its record was written is another one,
// and within the day an id taken again by another process is still told
// apart by what it runs.
constexpr std::chrono::hours kStartSlack{24};

// Every installed version's executable has this file name.
constexpr std::string_view kProgramName = "tamsel";

// The two pidfd calls, made directly: this C library's header declares them
// without C linkage for C++.
int open_pidfd(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

std::chrono::nanoseconds since_epoch(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A start counted in ticks after the boot, as a moment of the system clock.
std::optional<FileTime> start_moment(std::uint64_t ticks) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec real{}, boot{};
  if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  const auto per_second = static_cast<std::uint64_t>(hz);
  // A start later than now is none this clock can place: a process that
  // began before this clock's boot (a time namespace set back) has a count
  // that wrapped around.
  if (ticks / per_second > static_cast<std::uint64_t>(boot.tv_sec)) return std::nullopt;
  const auto after_boot =
      std::chrono::seconds(ticks / per_second) +
      std::chrono::nanoseconds((ticks % per_second) * 1'000'000'000 / per_second);
  const auto at = since_epoch(real) - (since_epoch(boot) - after_boot);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(at));
}

bool is_program_name(std::string_view name) {
  static const std::string own = read_exe_name(current_pid());
  return !name.empty() && (name == kProgramName || name == own);
}

// What the command line of `pid` was started for, whatever executable runs
// it.
std::optional<StartedFor> read_started_for(std::uint32_t pid) {
  auto words = read_command_line(pid);
  if (!words || words->size() < 2) return std::nullopt;
  auto read = cli::read_command_words(std::span<const std::string>(*words).subspan(1));
  if (!read) return std::nullopt;
  return StartedFor{.command = std::move(read->command),
                    .positionals = {read->positionals.begin(), read->positionals.end()}};
}

// This program (or, for a record that takes any executable, whatever runs
// it), its command one of the record's and the record's id in that
// command's place.
bool started_with_words(std::uint32_t pid, const RecordedProcess& record) {
  auto started = record.any_executable ? read_started_for(pid) : started_for(pid);
  return started && started->names(record);
}

// Its real and its effective user both ours: a process of another user is
// none of ours, even to root, who may signal and read it.
bool is_ours(std::uint32_t pid) {
  const ProcessUsers own = current_users();
  auto users = read_process_users(pid);
  return users && users->real == own.real && users->effective == own.effective;
}

bool runs_what_the_record_names(std::uint32_t pid, const RecordedProcess& record) {
  if (record.claude_code) {
    auto process = read_process(pid);
    return process && looks_like_claude(*process);
  }
  return record.commands.empty() || started_with_words(pid, record);
}

}  // namespace

std::optional<StartedFor> started_for(std::uint32_t pid) {
  if (!is_program_name(read_exe_name(pid))) return std::nullopt;
  return read_started_for(pid);
}

bool StartedFor::names(const RecordedProcess& record) const {
  return std::any_of(record.commands.begin(), record.commands.end(), [&](const IdPlace& place) {
    return place.command == command && place.at < positionals.size() &&
           positionals[place.at] == record.id;
  });
}

std::optional<HeldProcess> HeldProcess::find(const RecordedProcess& record) {
  if (!is_process_id(record.pid)) return std::nullopt;
  Fd pidfd(open_pidfd(record.pid));
  if (!pidfd) return std::nullopt;
  // What /proc says below is of the process the pidfd holds as long as that
  // process is still there at the end, when its id cannot have gone to
  // another one.
  auto stat = read_process_stat(record.pid);
  if (!stat || !stat->start_ticks || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  auto moment = start_moment(*stat->start_ticks);
  if (!moment || *moment > record.recorded + kStartSlack) return std::nullopt;
  if (!is_ours(record.pid) || !runs_what_the_record_names(record.pid, record)) {
    return std::nullopt;
  }
  if (signal_pidfd(pidfd.get(), 0) != 0) return std::nullopt;  // gone, or not ours
  return HeldProcess(std::move(pidfd), record.pid, *stat->start_ticks);
}

std::chrono::milliseconds HeldProcess::running_for() const {
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return {};
  const auto per_second = static_cast<std::uint64_t>(hz);
  const auto after_boot =
      std::chrono::seconds(start_ticks_ / per_second) +
      std::chrono::nanoseconds((start_ticks_ % per_second) * 1'000'000'000 / per_second);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch(boot) -
                                                                        after_boot));
}

Result<void> HeldProcess::kill() const {
  const auto target = static_cast<pid_t>(pid_);
  if (pid_ <= 1 || target == ::getpid() || target == ::getpgrp()) {
    return fail(fmt::format("refusing to end process {}: it is this process or its group", pid_));
  }
  if (signal_pidfd(pidfd_.get(), SIGKILL) != 0) {
    return fail(fmt::format("cannot end process {}: {}", pid_, std::strerror(errno)));
  }
  return {};
}

bool HeldProcess::wait_ended(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // A pidfd turns readable once its process has ended.
    pollfd ready{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

ProgramProcesses ProgramProcesses::look() {
  ProgramProcesses look;
  const ProcessUsers own = current_users();
  for (const ProcessOwner& process : list_processes()) {
    if (process.user != own.effective) continue;
    if (auto started = read_started_for(process.pid)) {
      look.seen_.push_back(Seen{.pid = process.pid,
                                .started = std::move(*started),
                                .copy = !is_program_name(read_exe_name(process.pid))});
    }
  }
  return look;
}

std::vector<HeldProcess> ProgramProcesses::find_seen(const RecordedProcess& record,
                                                     bool copies) const {
  std::vector<HeldProcess> found;
  if (record.commands.empty() || record.claude_code) return found;
  for (const Seen& seen : seen_) {
    if (seen.copy != copies || !seen.started.names(record)) continue;
    // What the look saw is only a hint: the process is checked afresh, and
    // held, as any recorded one is.
    RecordedProcess candidate = record;
    candidate.pid = seen.pid;
    candidate.any_executable = copies;
    if (auto held = HeldProcess::find(candidate)) found.push_back(std::move(*held));
  }
  return found;
}

std::vector<HeldProcess> ProgramProcesses::find(const RecordedProcess& record) const {
  return find_seen(record, false);
}

std::vector<HeldProcess> ProgramProcesses::find_copies(const RecordedProcess& record) const {
  return find_seen(record, true);
}

std::vector<std::string> ProgramProcesses::ids_at(std::span<const IdPlace> places) const {
  std::vector<std::string> ids;
  for (const Seen& seen : seen_) {
    for (const IdPlace& place : places) {
      if (place.command == seen.started.command && place.at < seen.started.positionals.size()) {
        ids.push_back(seen.started.positionals[place.at]);
      }
    }
  }
  return ids;
}

bool is_recorded_process_alive(const RecordedProcess& record) {
  return HeldProcess::find(record).has_value();
}

Result<void> terminate_recorded_process(const RecordedProcess& record) {
  auto held = HeldProcess::find(record);
  if (!held) {
    return fail(fmt::format("process {} is not the one its record names (gone, or another now)",
                            record.pid));
  }
  return held->kill();
}

}  // namespace tamsel::platform
