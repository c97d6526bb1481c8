#pragma once
// A process that one of our records names (a perch's info.json, a wrapper's
// pid file, a loop that started another), and the check that the id still
// names that process before anything trusts it as alive or signals it.
//
// Once a recorded process has ended, its id may go to any other process. A
// recorded id therefore counts only while its process is this user's (its
// real and effective user both ours, also when we run as root), runs what
// the record names (for a process we started ourselves, this program run
// with the record's command and the record's id in its own place on that
// command line, or that command line whatever runs it where the record
// says so; for a session's Claude Code process, Claude Code) and
// started no later than a day after the record was written: the start is
// measured by a clock that may have been stepped since. The check holds the process by a
// pidfd and the signal goes through that pidfd, so the process checked is the
// process signalled even when the id is taken again in between.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/fd.hpp"
#include "platform/file_times.hpp"

namespace tamsel::platform {

// Where a command line of ours holds the id it was started for: its
// command (the first word after the program) and the id's place among the
// command's positional words, 0 for the first, read as the parser reads them
// (options and their values passed over, wherever they stand). The listener
// `poll <id> ...` and the wrappers `_psyche-wrapper <self> ...` and
// `_spine-wrapper <spine> <touch>` hold the id first, `_touch-wrapper
// <spine> <touch>` second; an id anywhere else (`--parent <id>`) is not
// the one they were started for.
struct IdPlace {
  std::string_view command;  // a literal: a place is a fixed part of a command line
  std::size_t at = 0;
};

struct RecordedProcess {
  std::uint32_t pid = 0;
  // When the record was written: its process had started by then.
  FileTime recorded;
  // The command line names one of these commands with `id` in that
  // command's place. Empty: any program.
  std::vector<IdPlace> commands;
  std::string id;
  // The command line counts whatever executable runs it (a copy of this
  // program under another name), where otherwise only this program's does
  // (its file name "tamsel", or this process's own): for a process that a
  // record names by its id, when what else it shows decides the rest.
  bool any_executable = false;
  // A process we did not start ourselves, the Claude Code process of a
  // session: one that the walk up from a hook takes for Claude Code.
  bool claude_code = false;
};

// A live process checked to be the one a record means, held by a pidfd.
class HeldProcess {
 public:
  // The process `record` names while it still is that process: alive (not a
  // zombie), of this user (real and effective, root included), started by
  // the record's time (within a day) and running what the record names.
  // Nothing otherwise, and for pid 0 or an id above INT32_MAX.
  static std::optional<HeldProcess> find(const RecordedProcess& record);

  std::uint32_t pid() const { return pid_; }

  // How long the process has run, by the clock of the boot, which no
  // setting of the time moves.
  std::chrono::milliseconds running_for() const;

  // True while it runs: what was read of /proc since it was held was read
  // of this process.
  bool runs() const { return !wait_ended(std::chrono::milliseconds(0)); }

  // SIGKILL through the pidfd. Refused, with nothing sent, for pid 1, this
  // process and its own process group.
  Result<void> kill() const;

  // Waits, `bound` at most, for the process to end (a zombie has ended).
  // True once it has.
  bool wait_ended(std::chrono::milliseconds bound) const;

 private:
  HeldProcess(Fd pidfd, std::uint32_t pid, std::uint64_t start_ticks)
      : pidfd_(std::move(pidfd)), pid_(pid), start_ticks_(start_ticks) {}
  Fd pidfd_;
  std::uint32_t pid_ = 0;
  std::uint64_t start_ticks_ = 0;  // after the boot
};

// What a process of this program was started for: the command of its
// command line and that command's positional words, as the parser reads
// them. Nothing for another program, or a line that names no command of
// ours.
struct StartedFor {
  std::string command;
  std::vector<std::string> positionals;
  // One of the record's commands, with the record's id in its place.
  bool names(const RecordedProcess& record) const;
};
std::optional<StartedFor> started_for(std::uint32_t pid);

// One look at the processes of this user whose command lines read as this
// program's, each with the command it was started for and that command's
// positional words, read once. Asking the look for a record's processes
// reads /proc again only for those whose words match, which are then held
// as HeldProcess::find holds them: a look costs one pass over the processes
// however many records ask it, and a process that ended or was started
// since the look is not seen.
class ProgramProcesses {
 public:
  static ProgramProcesses look();

  // Every live process of the look that `record` means, whatever its pid
  // (the record's own pid is not looked at): a process of this user that
  // runs this program, running what the record names, started by the
  // record's time (within a day). For a record that names commands only;
  // nothing for any other.
  std::vector<HeldProcess> find(const RecordedProcess& record) const;
  // The same of the processes whose executable has another name (a copy of
  // this program, or any other program whose words read as its): what else
  // they show must tell the caller whether they are ours.
  std::vector<HeldProcess> find_copies(const RecordedProcess& record) const;

  // The ids that the processes of the look were started for, each read at
  // one of `places` (a process whose command is none of them names none).
  std::vector<std::string> ids_at(std::span<const IdPlace> places) const;

 private:
  struct Seen {
    std::uint32_t pid = 0;
    StartedFor started;
    bool copy = false;  // its executable is not named as this program's
  };
  std::vector<HeldProcess> find_seen(const RecordedProcess& record, bool copies) const;
  std::vector<Seen> seen_;
};

// True while `record` names a process that is still the one it means.
bool is_recorded_process_alive(const RecordedProcess& record);

// Ends the process `record` names with SIGKILL when it is still the one it
// means; a failure (it is not, or the signal was refused) sends nothing.
Result<void> terminate_recorded_process(const RecordedProcess& record);

}  // namespace tamsel::platform
