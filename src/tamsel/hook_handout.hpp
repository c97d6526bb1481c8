#pragma once
// What one tool call's hook hands the model of what waits for a perch (its
// spool, deferred rows included, and its inbox files), taken under the
// perch's claim: the longest run of messages that fits in one block whole,
// passing over those too long for one, or one part of a message too long
// for a block of its own. A message in parts takes turns with the messages
// behind it, so that none of them waits for the whole of it, and its last
// part shares its block with those that fit beside it. Only what the reply
// shows whole, or in its last part, is settled, and only once the reply is
// out.
//
// Only a tool call's hook brings a part: a tool call's context stands once
// in what the model reads. The end of a turn (the Stop hook) brings none;
// while a message is in parts, or a reply has left messages for the next
// tool calls, it asks the model, once a step, for the tool call that
// brings the next.
//
// The perch's marker (inbox.hpp) is held for the whole take: a hook that
// ends on the way, however it ends, leaves it standing, so the next call
// hands out whatever this one took and did not settle. Nothing announced,
// nothing opened: a perch with neither marker costs two looks at its folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// Puts the reply's text where the model reads it (the hook's reply line);
// true when all of it went out.
using HookReply = std::function<bool(const std::string& text)>;

// Takes what waits for `perch` and, when there is something to show, calls
// `reply` once with it; `session` is the Claude Code session the model
// reads in. True when `reply` was called.
bool hand_out_waiting(const std::filesystem::path& perch, std::string_view session,
                      const HookReply& reply);

// At the end of a turn of `session`: while the hooks owe it what a reply
// said its next tool calls bring (the rest of a message in parts, whole
// messages or a long one not begun that a reply left, a message in parts
// of an earlier session of the perch), the request for the tool call that
// brings the next step, once a step (it is recorded before it is given, so
// a record that cannot be written asks nothing). Nothing when no request
// is due.
std::optional<std::string> call_for_owed(const std::filesystem::path& perch,
                                         std::string_view session);

}  // namespace tamsel
