#pragma once
// Starting a program that outlives us: nobody's child of ours at all, or
// ours only until we exit soon after.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace tamsel::platform {

// Starts `program` (a path, or a name looked up on PATH) with the words
// `args` after argv[0]: a double fork with setsid, standard streams on
// /dev/null, no descriptor of ours, default signal dispositions, our working
// folder, and nothing left behind as a zombie. `environment` ("NAME=value"
// entries) replaces the child's environment when given. Gives the new
// process's id once it has exec'd and its command line shows, or the failure (stage `start` with the
// exec's errno when the program could not be run).
std::expected<std::uint32_t, ChildFailure> spawn_detached(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment);

// The same start with a single posix_spawn: its own session, standard
// streams on /dev/null, no descriptor of ours, default signal dispositions
// and an empty signal mask. Nothing looks at what it starts, so it returns
// without waiting for the command line to show. It stays our child, so it
// is for a caller that exits soon after (the system then takes the child over and reaps it); a
// caller that lives on uses spawn_detached, which leaves no zombie behind.
std::expected<std::uint32_t, ChildFailure> spawn_in_own_session(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& environment);

}  // namespace tamsel::platform
