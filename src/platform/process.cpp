/*
 * Reads what Linux /proc tells about processes and turns it into plain values. read_proc takes the
 * head of one /proc/<pid> file, and small parsers pick fields out of that text: stat gives the
 * state, parent, comm and start ticks, status gives user ids, and cmdline gives NUL-separated
 * words. read_process combines the stat fields with the names read from cmdline and the exe link.
 * list_processes takes owners from the /proc folders themselves. startable_executable decides
 * which path to run again after the running file was replaced.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/fd.hpp"

namespace tamsel::platform {

namespace {

// The mark the kernel puts after the path of a replaced executable.
constexpr std::string_view kDeleted = " (deleted)";

// The longest command line read: far more than any of ours holds.
constexpr std::size_t kLongestCommandLine = 64 * 1024;

// The head of /proc/<pid>/<entry>, `limit` bytes at most (all of `stat` in
// its first 4096); nothing when the file cannot be read.
std::optional<std::string> read_proc(std::uint32_t pid, const char* entry, std::size_t limit) {
  if (!is_process_id(pid)) return std::nullopt;
  const Fd fd(::open(fmt::format("/proc/{}/{}", pid, entry).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  // Short reads are joined until `limit` bytes or end of file. EINTR is retried, but any other
  // read error drops what was already read.
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number. An empty text, a sign, or trailing characters such as a
  // newline give nothing.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string base_name(std::string_view path) {
  // For example, "/usr/bin/app" gives "app", and a text with no slash comes back whole.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The real and effective ids of the "Uid:" line of a /proc/<pid>/status
// text (real, effective, saved and file-system ids).
std::optional<ProcessUsers> parse_process_users(std::string_view status) {
  constexpr std::string_view kField = "Uid:";
  std::string_view line;
  // Each pass looks at one line. When no line starts with "Uid:", `line` is left empty.
  for (std::string_view rest = status; !rest.empty();) {
    const auto end = rest.find('\n');
    line = rest.substr(0, end);
    if (line.starts_with(kField)) break;
    line = {};
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (line.empty()) return std::nullopt;
  line.remove_prefix(kField.size());
  // The real id, then the effective one, each after blanks.
  std::uint32_t ids[2] = {};
  for (std::uint32_t& id : ids) {
    const auto from = line.find_first_not_of(" \t");
    if (from == std::string_view::npos) return std::nullopt;
    line.remove_prefix(from);
    // find_first_of gives npos after the last id on the line, so min clamps the end to the line's
    // length.
    const auto to = std::min(line.size(), line.find_first_of(" \t"));
    auto parsed = parse_number<std::uint32_t>(line.substr(0, to));
    if (!parsed) return std::nullopt;
    id = *parsed;
    line.remove_prefix(to);
  }
  return ProcessUsers{.real = ids[0], .effective = ids[1]};
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  auto open = text.find('(');
  // The last ")" is used because comm may itself hold ")". For "12 (a) b) S 1 ...", comm is "a) b"
  // and the rest is " S 1 ...".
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
  // The fields after the name, the state being the first of them and the
  // start time the 20th.
  std::vector<std::string_view> fields;
  // The first blank is skipped, so fields[0] is the state. fields[19] is then the 22nd field of
  // the line, the start time.
  for (rest.remove_prefix(1); !rest.empty() && fields.size() < 20;) {
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  auto parent = parse_number<std::uint32_t>(fields[1]);
  if (!parent) return std::nullopt;
  stat.parent = *parent;
  // A text cut off before 20 fields leaves start_ticks empty. A start field that does not parse
  // also leaves it empty.
  if (fields.size() == 20) stat.start_ticks = parse_number<std::uint64_t>(fields[19]);
  return stat;
}

bool is_process_id(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX);
}

bool is_process_alive(std::uint32_t pid) {
  if (!is_process_id(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // ESRCH, or EPERM: not ours
  auto stat = read_process_stat(pid);                         // nothing: gone between the two looks
  // A zombie ('Z') or a dead ('X') process still answers kill, but it has ended.
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
  auto text = read_proc(pid, "stat", 4096);
  if (!text) return std::nullopt;
  return parse_process_stat(*text);
}

std::string read_argv0_name(std::uint32_t pid) {
  auto cmdline = read_proc(pid, "cmdline", 4096);
  // c_str stops at the first NUL, so only argv[0] is named. An empty cmdline gives an empty name.
  return cmdline ? base_name(std::string_view(cmdline->c_str())) : std::string();
}

std::string read_exe_name(std::uint32_t pid) {
  if (!is_process_id(pid)) return {};
  char target[PATH_MAX];
  const ssize_t n =
      ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target);
  // A failed readlink, or an empty target, gives an empty name.
  if (n <= 0) return {};
  std::string_view link(target, static_cast<std::size_t>(n));
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return base_name(link);
}

namespace {

// The NUL-separated strings of a /proc entry.
std::optional<std::vector<std::string>> read_proc_strings(std::uint32_t pid, const char* entry,
                                                          std::size_t limit) {
  auto text = read_proc(pid, entry, limit);
  if (!text) return std::nullopt;
  std::vector<std::string> strings;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The kernel ends every word with a NUL, so the last word ends at that final NUL and no empty
    // word follows it.
    const auto end = rest.find('\0');
    strings.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return strings;
}

}  // namespace

std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid) {
  return read_proc_strings(pid, "cmdline", kLongestCommandLine);
}

std::vector<ProcessOwner> list_processes() {
  std::vector<ProcessOwner> processes;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries that are not all digits, such as "self", are skipped, and so are ids that name no
    // process.
    if (ec != std::errc{} || end != name.data() + name.size() || !is_process_id(pid)) continue;
    struct stat st{};
    // The folder's owner is taken as the process's user. A process that ended after readdir fails
    // here and is left out.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    processes.push_back({pid, static_cast<std::uint32_t>(st.st_uid)});
  }
  ::closedir(dir);
  return processes;
}

std::optional<ProcessUsers> read_process_users(std::uint32_t pid) {
  // The Uid line comes ninth, well within the first kilobyte or two.
  auto text = read_proc(pid, "status", 4096);
  if (!text) return std::nullopt;
  return parse_process_users(*text);
}

ProcessUsers current_users() {
  return ProcessUsers{.real = static_cast<std::uint32_t>(::getuid()),
                      .effective = static_cast<std::uint32_t>(::geteuid())};
}

std::optional<ProcessRecord> read_process(std::uint32_t pid, bool with_names) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  record.parent = stat->parent;
  record.comm = std::move(stat->comm);
  // Without names, argv0 and exe stay empty and no further /proc files are opened.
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
  struct stat st;
  // For example, "/opt/bin/app (deleted)" becomes "/opt/bin/app". A file whose real name ends with
  // the mark, and which exists, is kept as it is.
  if (!link_text.ends_with(kDeleted) || ::stat(link_text.c_str(), &st) == 0) return link_text;
  return link_text.substr(0, link_text.size() - kDeleted.size());
}

}  // namespace tamsel::platform
