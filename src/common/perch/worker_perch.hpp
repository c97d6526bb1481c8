#pragma once
// The worker perch of a subagent: `<parent>-w<N>`, nested under its parent
// Self at <tamselery>/<parent>/nested/<parent>-w<N>/ with an inbox, a `ready`
// marker and a record in state `working`. N comes from the parent's counter
// <tamselery>/<parent>/.working-counter (the last number given out, plain
// decimal digits), which only grows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// The number after `counter_text`: its value plus one, when the text,
// trimmed of white space, is a decimal number within 32 bits (an optional
// leading "+" aside) that still has a successor; 1 otherwise.
std::uint32_t next_worker_number(std::string_view counter_text);

// Makes the next worker perch of `parent_id` and gives its id; nothing when
// the parent id is no valid id, or the perch directory or its record could
// not be written. The counter is read and advanced under its lock, so
// subagents that start together get numbers of their own; a counter that
// cannot be written (no parent perch) still yields its number. Prints
// nothing.
std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              std::optional<std::string_view> session_id,
                                              std::optional<std::string_view> agent_id);

// The directory of the worker perch of `parent_id` whose record names the
// subagent `agent_id` and that is still up (has `ready`); only real folders,
// no link on the way.
std::optional<std::filesystem::path> find_worker_of_agent(std::string_view parent_id,
                                                          std::string_view agent_id);

}  // namespace tamsel
