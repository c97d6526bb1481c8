#pragma once
// How far the hooks are with a message too long for one reply, which they
// hand out a part a call: which message, how long its body is, how many
// bytes of it have gone out, and to which Claude Code session. Kept in the
// perch (.hook-part) from one call to the next, and read and written under
// the perch's claim (waiting.hpp), so that the hook of a parallel tool call
// goes on from the part this one showed. While it stands, the message is the
// hooks' until its last part is out: the listener and `poll` leave it. Its
// parts take turns with the messages that wait behind it, so that none of
// them waits for the whole of it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/messaging/waiting.hpp"

namespace tamsel {

inline constexpr std::string_view kHookPartFile = ".hook-part";

struct HookPart {
  WaitingKey message;
  std::size_t sent = 0;  // bytes of the body that have gone out
  std::size_t size = 0;  // bytes of the whole body: another message of its key is not it
  // The session that has seen the parts so far ("-": none that can be
  // written down); a session of its own starts the message afresh.
  std::string session = "-";
  // The reply after a part goes to the messages behind it, when any fit.
  bool others_next = false;
  friend bool operator==(const HookPart&, const HookPart&) = default;
};

// A session id as the record keeps it: the id itself when it is 1 to 128
// of [A-Za-z0-9._-], else "-".
std::string hook_part_session(std::string_view session_id);

// What the file says; none when there is none, or what stands there is no
// regular file (never read through a link, never waited on), or does not
// read as such a record.
std::optional<HookPart> read_hook_part(const std::filesystem::path& perch);

// Written whole or not at all. Whatever else than a file stands in its
// place (a folder, say) is moved aside first, kept for a person to look at.
Result<void> keep_hook_part(const std::filesystem::path& perch, const HookPart& part);
// The same in two steps around a reply: written aside before it, so that a
// record that cannot be written is known before anything is shown, and put
// in place after it.
Result<PreparedWrite> prepare_hook_part(const std::filesystem::path& perch, const HookPart& part);
Result<void> put_hook_part(PreparedWrite& prepared);

// The message in parts, if any, starts again from its first part, as after
// the session's context was compacted or cleared: what the model had of its
// earlier parts is gone. Done under the perch's claim; false when the claim
// could not be had or the record not written.
bool restart_hook_part(const std::filesystem::path& perch);

// Gone, failures ignored: a record that names a message no longer waiting is
// dropped at the next read's use anyway.
void drop_hook_part(const std::filesystem::path& perch);

}  // namespace tamsel
