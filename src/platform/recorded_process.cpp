#include "platform/recorded_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace tamsel::platform {

namespace {

// What the measure of a process's start may be off by against a file's
// modification time: the kernel counts the start in clock ticks and stamps
// files by a coarse clock. A process started later than this after its
// record was written is another process.
constexpr std::chrono::seconds kStartSlack{2};

// The longest command line read: far more than any of ours holds.
constexpr std::size_t kLongestCommandLine = 64 * 1024;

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

std::string proc_path(std::uint32_t pid, const char* entry) {
  return fmt::format("/proc/{}/{}", pid, entry);
}

// The head of a /proc file, `limit` bytes at most; nothing when it cannot be
// read.
std::optional<std::string> read_proc(std::uint32_t pid, const char* entry, std::size_t limit) {
  const Fd fd(::open(proc_path(pid, entry).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The fields of /proc/<pid>/stat after the name: the state letter first,
// then the parent, and so on. Nothing when there is no name to skip.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

struct Started {
  char state = '?';
  std::uint64_t ticks = 0;  // clock ticks after the boot
};

std::optional<Started> read_start(std::uint32_t pid) {
  auto text = read_proc(pid, "stat", 4096);
  if (!text) return std::nullopt;
  auto fields = stat_fields(*text);
  // The state is the stat file's third field, the start time its 22nd.
  if (!fields || fields->size() < 20 || (*fields)[0].size() != 1) return std::nullopt;
  Started started;
  started.state = (*fields)[0][0];
  const std::string_view ticks = (*fields)[19];
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), started.ticks);
  if (ec != std::errc{} || end != ticks.data() + ticks.size()) return std::nullopt;
  return started;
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
  const auto after_boot =
      std::chrono::seconds(ticks / per_second) +
      std::chrono::nanoseconds((ticks % per_second) * 1'000'000'000 / per_second);
  const auto at = since_epoch(real) - (since_epoch(boot) - after_boot);
  return FileTime(std::chrono::duration_cast<FileTime::duration>(at));
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name of a process's executable, without the mark the kernel adds
// once the file has been replaced; empty when it cannot be read.
std::string exe_name(std::uint32_t pid) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target);
  if (n <= 0) return {};
  std::string_view link(target, static_cast<std::size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return file_name(link);
}

bool is_program_name(std::string_view name) {
  static const std::string own = exe_name(static_cast<std::uint32_t>(::getpid()));
  return !name.empty() && (name == kProgramName || name == own);
}

// The words of a command line after the program.
std::vector<std::string_view> arguments(std::string_view cmdline) {
  std::vector<std::string_view> words;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    words.push_back(cmdline.substr(0, end));
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

bool started_with_words(std::uint32_t pid, const RecordedProcess& record) {
  if (!is_program_name(exe_name(pid))) return false;
  auto cmdline = read_proc(pid, "cmdline", kLongestCommandLine);
  if (!cmdline) return false;
  const std::vector<std::string_view> words = arguments(*cmdline);
  if (words.empty() ||
      std::find(record.commands.begin(), record.commands.end(), words.front()) ==
          record.commands.end()) {
    return false;
  }
  return std::find(words.begin() + 1, words.end(), std::string_view(record.id)) != words.end();
}

bool in_range(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX);
}

}  // namespace

std::optional<FileTime> process_start_time(std::uint32_t pid) {
  if (!in_range(pid)) return std::nullopt;
  auto started = read_start(pid);
  if (!started) return std::nullopt;
  return start_moment(started->ticks);
}

std::optional<HeldProcess> HeldProcess::find(const RecordedProcess& record) {
  if (!in_range(record.pid)) return std::nullopt;
  Fd pidfd(open_pidfd(record.pid));
  if (!pidfd) return std::nullopt;
  // What /proc says below is of the process the pidfd holds as long as that
  // process is still there at the end, when its id cannot have gone to
  // another one.
  auto started = read_start(record.pid);
  if (!started || started->state == 'Z' || started->state == 'X') return std::nullopt;
  auto moment = start_moment(started->ticks);
  if (!moment || *moment > record.recorded + kStartSlack) return std::nullopt;
  if (!record.commands.empty() && !started_with_words(record.pid, record)) return std::nullopt;
  if (signal_pidfd(pidfd.get(), 0) != 0) return std::nullopt;  // gone, or not ours
  return HeldProcess(std::move(pidfd), record.pid);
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
