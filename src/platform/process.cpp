#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/fd.hpp"

namespace tamsel::platform {

namespace {

bool is_signallable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX);
}

// The head of a /proc file of this process table, in one read: all of
// `stat`, and of `cmdline` far more than its first word. Nothing when the file
// cannot be read.
std::optional<std::string> read_proc_head(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string proc_path(std::uint32_t pid, const char* entry) {
  return fmt::format("/proc/{}/{}", pid, entry);
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(close + 1);
  // " S 1234 ..." : the state letter, then the parent id.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  ProcessStat stat;
  stat.state = rest[1];
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view ppid = rest.substr(3);
  ppid = ppid.substr(0, ppid.find(' '));
  auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), stat.parent);
  if (ec != std::errc{} || end != ppid.data() + ppid.size()) return std::nullopt;
  return stat;
}

bool is_process_alive(std::uint32_t pid) {
  if (!is_signallable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // ESRCH, or EPERM: not ours
  auto stat = read_process_stat(pid);                         // nothing: gone between the two looks
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
  if (!is_signallable(pid)) return std::nullopt;
  auto text = read_proc_head(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_process_stat(*text);
}

std::string read_argv0_name(std::uint32_t pid) {
  auto cmdline = read_proc_head(proc_path(pid, "cmdline"));
  return cmdline ? base_name(std::string_view(cmdline->c_str())) : std::string();
}

std::string read_exe_name(std::uint32_t pid) {
  char target[4096];
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target);
  return n > 0 ? base_name(std::string_view(target, static_cast<std::size_t>(n))) : std::string();
}

std::optional<ProcessRecord> read_process(std::uint32_t pid, bool with_names) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  record.parent = stat->parent;
  record.comm = std::move(stat->comm);
  if (with_names) {
    record.argv0 = read_argv0_name(pid);
    record.exe = read_exe_name(pid);
  }
  return record;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot read /proc/self/exe: {}", ec.message()));
  return startable_executable(path.native());
}

std::filesystem::path startable_executable(const std::string& link_text) {
  static constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (!link_text.ends_with(kDeleted) || ::stat(link_text.c_str(), &st) == 0) return link_text;
  return link_text.substr(0, link_text.size() - kDeleted.size());
}

}  // namespace tamsel::platform
