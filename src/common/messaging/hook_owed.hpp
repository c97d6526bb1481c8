#pragma once
// What the hooks have told the session would come with its next tool calls,
// beside a message in parts (hook_part.hpp keeps that one): a reply that
// left messages waiting ends by saying that the next tool calls bring them,
// and <perch>/.hook-owed stands from that reply until a reply leaves
// nothing. An idle Self makes no tool call by itself, so the end of its turn
// asks it for one, once a step: the file holds the session that has been
// asked since the reply (empty: none yet), and a new session of the perch,
// whose model knows nothing of the reply, is asked again. Read and written
// under the perch's claim. Nothing in it is flushed: a file lost to a power
// loss costs a request, never a message, which waits in the spool or the
// inbox all the same.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

inline constexpr std::string_view kHookOwedFile = ".hook-owed";

// A reply said that the next tool calls bring what it left: owed, and asked
// of no session yet.
Result<void> owe_next_calls(const std::filesystem::path& perch);

// Nothing is owed any more (a missing file is no failure).
void owe_nothing(const std::filesystem::path& perch);

// The session (as hook_part_session keeps it) that has been asked for a
// tool call since the reply, empty when none has; nothing when nothing is
// owed, or what stands there is no regular file (never read through a link,
// never waited on).
std::optional<std::string> owed_asked_of(const std::filesystem::path& perch);

// `session` has been asked now.
Result<void> owed_asked(const std::filesystem::path& perch, std::string_view session);

}  // namespace tamsel
