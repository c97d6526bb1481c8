#pragma once
// Processes of this machine as the rest of the system sees them: whether a
// process id names a live process, what /proc says about a process (its
// parent and its names), and the running executable. A process id that a
// record keeps is checked, and ended, as recorded_process.hpp says.
//
// Process ids travel through the system as unsigned 32-bit numbers, 0 being no
// process. Linux ids fit in the positive half of pid_t, so any value above
// INT32_MAX names no process; it is never cast to pid_t, where 4294967295
// would become -1 and reach every process of the user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel::platform {

// True for an id that may name a process: not 0, and no more than INT32_MAX.
bool is_process_id(std::uint32_t pid);

// True when `pid` names a live process that this user may signal: kill(pid, 0)
// succeeds and /proc does not show it as a zombie. 0, ids above INT32_MAX, and
// processes of other users (EPERM) are not alive.
bool is_process_alive(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_pid();

// The ids of the processes /proc shows at the moment, in no order, with the
// user each runs as (the owner of its /proc folder, its effective user).
struct ProcessOwner {
  std::uint32_t pid = 0;
  std::uint32_t user = 0;
};
std::vector<ProcessOwner> list_processes();

// What /proc/<pid>/stat holds that the system needs: the state letter, the
// parent's id, `comm` (the name between the parentheses, which may itself
// hold parentheses and blanks) and when the process started, in clock ticks
// after the boot.
struct ProcessStat {
  char state = '?';
  std::uint32_t parent = 0;
  std::string comm;
  std::optional<std::uint64_t> start_ticks;  // nothing when the text stops short of it
};

// Parses the text of /proc/<pid>/stat. The fields after the last ")" are the
// state and the parent id, nothing when they are not there; the start time is
// the 22nd field of the line.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// One process as the parent walk sees it: its parent and the three names by
// which it may be recognised (each may be empty when unreadable).
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string comm;   // the kernel's short name
  std::string argv0;  // base name of the first word of its command line
  std::string exe;    // base name of its executable file
};

// Reads one process from /proc; nothing when it does not exist (or /proc
// cannot tell its parent). Without names, only `comm` of the three is read.
std::optional<ProcessRecord> read_process(std::uint32_t pid, bool with_names = true);

// The parts of read_process, for callers that may not need every name.
std::optional<ProcessStat> read_process_stat(std::uint32_t pid);
std::string read_argv0_name(std::uint32_t pid);
// The executable's base name, without the " (deleted)" mark the kernel adds
// once the file has been replaced.
std::string read_exe_name(std::uint32_t pid);

// The words of a process's command line, the program first; nothing when it
// cannot be read.
std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid);

// Whose a process is: its real and effective user ids.
struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};

// From the "Uid:" line of /proc/<pid>/status; nothing when it cannot be read.
std::optional<ProcessUsers> read_process_users(std::uint32_t pid);

// The real and effective user ids of this process.
ProcessUsers current_users();

// The running executable (/proc/self/exe). Once an update has renamed a new
// build over the file we run from, the kernel names it "<path> (deleted)";
// the program to start is then the one now at <path>.
Result<std::filesystem::path> current_executable();

// The path that a /proc/<pid>/exe link text names for starting the program
// again: the text itself, or without its " (deleted)" mark when only the
// unmarked path exists.
std::filesystem::path startable_executable(const std::string& link_text);

}  // namespace tamsel::platform
