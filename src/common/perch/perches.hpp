#pragma once
// The perches of the home store as the rest of the system asks after them:
// which exist (each with its record), which are online, whether a Self's
// psyche wrapper runs, and whether a perch that looks abandoned may be
// removed yet. Everything is read afresh on every call and nothing fails:
// what cannot be read counts as absent, offline or not alive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch/types.hpp"
#include "base/error.hpp"
#include "common/perch/agent_id.hpp"
#include "platform/recorded_process.hpp"

namespace tamsel {

// A perch directory that was created within this window and has no
// info.json yet is still being set up by its creator and is not removed.
inline constexpr std::int64_t SAFE_TO_REMOVE_GRACE_SECS = 30;

struct PerchEntry {
  std::string id;  // the directory's own name, whatever the record says
  InfoJson info;
  std::filesystem::path path;  // <tamselery>/<id> or <tamselery>/<parent>/nested/<id>
};

// Every perch with a readable record: each directory under <tamselery>,
// followed by the directories under its `nested` folder, in listing order.
// An id that also lives nested is listed only as its nested entry. Links
// (to a perch, or a `nested` link) are passed over: callers write into the
// perches they are given, and never into a folder outside the home.
std::vector<PerchEntry> enumerate_perches();

// A perch is online when it has a `ready` entry and its record's pid is a
// text (a busy agent) or a process that is still its listener
// (recorded_listener).
bool is_perch_online_at(const std::filesystem::path& perch);

// The same for the flat perch <tamselery>/<id>, whatever the id's kind.
bool is_perch_online(std::string_view id);

// <home>/status/.psyche-wrapper-<self>.pid: the pid of the Self's psyche
// wrapper in decimal.
Result<std::filesystem::path> psyche_wrapper_pid_file(const AgentId& self_id);

// The Self id part of a wrapper pid file's name (".psyche-wrapper-<self>.pid"),
// as it stands; nothing for another name.
std::optional<std::string_view> wrapper_pid_file_self(std::string_view file_name);

// Replaces the Self's wrapper pid file with `pid` in decimal and no line
// end. The failure names the file.
Result<void> write_wrapper_pid_file(const AgentId& self_id, std::uint32_t pid);

// The wrapper that a pid file names: `_psyche-wrapper <self_id> ...`, which
// had started when the file was last written. Nothing when the file does not
// read as a pid.
std::optional<platform::RecordedProcess> recorded_wrapper(const std::filesystem::path& file,
                                                          std::string_view self_id);
// The same for the Self's own pid file.
std::optional<platform::RecordedProcess> recorded_wrapper(const AgentId& self_id);

// True while the Self's wrapper pid file names a process that is still its
// wrapper; false for a name outside the character rule, which has no pid
// file.
bool is_wrapper_alive(std::string_view self_id);

// The process id a wrapper pid file holds: decimal, one "+" allowed in front,
// white space around it; nothing for a file that does not read or parse.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file);

// False only for a perch directory without info.json that changed within
// the grace window; a path that cannot be queried may go.
bool safe_to_remove(const std::filesystem::path& perch);

}  // namespace tamsel
