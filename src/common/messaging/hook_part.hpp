#pragma once
// How far the hooks are with a message too long for one reply, which they
// hand out a part a call: which message (its key, its length and a digest
// of its body, so that another message under the same key starts afresh),
// how many bytes and parts of it have gone out, and to which Claude Code
// session. Kept in the perch (.hook-part) from one call to the next, and
// read and written under the perch's claim (waiting.hpp), so that the hook
// of a parallel tool call goes on from the part this one showed. While it
// stands, the message is the hooks' until its last part is out: the
// listener and `poll` leave it. Its parts take turns with the messages that
// wait behind it, so that none of them waits for the whole of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/messaging/waiting.hpp"

namespace tamsel {

inline constexpr std::string_view kHookPartFile = ".hook-part";
// Asks the next hook that reads the record to start its message again (a
// compaction or a clear whose restart could not be made at once).
inline constexpr std::string_view kHookPartRestartFile = ".hook-part-restart";

struct HookPart {
  WaitingKey message;
  std::size_t sent = 0;  // bytes of the body that have gone out
  std::size_t size = 0;  // bytes of the whole body: another message of its key is not it
  // The session that has seen the parts so far ("-": none that can be
  // written down); a session of its own starts the message afresh.
  std::string session = "-";
  // The reply after a part goes to the messages behind it, when any fit.
  bool others_next = false;
  // The body's digest (hook_part_digest); none in a record that an older
  // build wrote, which is then known by its key and length alone.
  std::optional<std::uint64_t> digest;
  std::size_t shown = 0;  // parts out to the session
  std::size_t count = 0;  // parts of the message; 0 where not known
  // The end of a turn has asked the model for the tool call that brings
  // the next step: it never asks twice for one step.
  bool asked = false;
  // Every part is out to the session, and the message could not be
  // settled: it is not shown to the session again, only settled.
  bool whole = false;
  friend bool operator==(const HookPart&, const HookPart&) = default;
};

// A session id as the record keeps it: the id itself when it is 1 to 128
// of [A-Za-z0-9._-], else "-".
std::string hook_part_session(std::string_view session_id);

// The digest the record keeps of a body (64-bit FNV-1a).
std::uint64_t hook_part_digest(std::string_view body);

// The record as it stands after a restart: nothing of the message out to
// its session, nothing asked.
HookPart restarted_hook_part(HookPart part);

// What the file says; none when there is none, or what stands there is no
// regular file (never read through a link, never waited on), or does not
// read as such a record.
std::optional<HookPart> read_hook_part(const std::filesystem::path& perch);

// The same for a hook that goes on with it, under the claim: a restart
// asked for meanwhile (request_hook_part_restart) is made first.
std::optional<HookPart> take_hook_part(const std::filesystem::path& perch);

// Written whole or not at all. Whatever else than a file stands in its
// place (a folder, say) is moved aside first, kept for a person to look at.
// The temporaries of writers that died on the way go first.
Result<void> keep_hook_part(const std::filesystem::path& perch, const HookPart& part);

// The message in parts, if any, starts again from its first part, as after
// the session's context was compacted or cleared: what the model had of its
// earlier parts is gone. Made at once under the perch's claim when it can
// be had soon, and otherwise by the next hook that reads the record, before
// it shows a part. False when neither could be arranged.
bool request_hook_part_restart(const std::filesystem::path& perch);

// Gone, with any restart asked for it; a failure is the error.
Result<void> drop_hook_part(const std::filesystem::path& perch);

}  // namespace tamsel
