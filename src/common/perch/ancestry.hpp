#pragma once
// Tying a perch to the Claude Code session it belongs to, and telling whether
// a recorded process still lives.
//
// The perch record keeps two process ids: `pid`, the listener's own (it
// changes on every poll, and becomes the text "BUSY" when the listener ends),
// and `parent_pid`, the Claude Code process of the session, which every
// process of that session finds as get_parent_pid().

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/recorded_process.hpp"

namespace tamsel {

// The nearest ancestor of this process, up to ten links up, whose name
// begins with "claude" (letter case aside); when there is none, the
// immediate parent. Nothing when the process table cannot be read or the
// parent id is 0.
std::optional<std::uint32_t> get_parent_pid();

// The `pid` / `parent_pid` that <perch>/info.json records, when the file
// holds a JSON object whose member is a non-negative integer that fits in 32
// bits. Read as plain JSON, so a record that the perch record's own reader
// refuses still yields its ids. "BUSY", null, a negative number, a fraction,
// an exponent, a value above 4294967295, a missing or unparsable file: nothing.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch);

// The one liveness test of the system: true while `pid` names a live process
// of this user. 0 and ids above INT32_MAX never do. A pid that a record
// keeps is asked after through the record instead (below): the id may name
// another process by now.
bool is_process_alive(std::uint32_t pid);

// The process that <perch>/info.json names by a numeric `pid`: its listener,
// `poll <perch name> ...` (a spine or touch perch's own loop too), which had
// started when the file was last written, whatever executable runs it (a
// copy of this program under another name is a listener as well). Nothing
// for "BUSY", no record, or a pid that names no process.
std::optional<platform::RecordedProcess> recorded_listener(const std::filesystem::path& perch);
// The same for a `pid` already read from that record.
platform::RecordedProcess recorded_listener(const std::filesystem::path& perch, std::uint32_t pid);

// The Claude Code process that the record names as `parent_pid`: a process
// that get_parent_pid() would take for Claude Code, started before the
// record was last written.
std::optional<platform::RecordedProcess> recorded_claude(const std::filesystem::path& perch);

// True while the recorded process is still the one the record means.
bool listener_alive(const std::filesystem::path& perch);
bool claude_alive(const std::filesystem::path& perch);

// A perch counts as served while its record names no listener by number (a
// busy marker, or no readable record), or while its listener or its Claude
// Code process is still the one recorded.
bool perch_served(const std::filesystem::path& perch);

}  // namespace tamsel
