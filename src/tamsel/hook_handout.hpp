#pragma once
// What one hook call hands the model of what waits for a perch (its spool,
// deferred rows included, and its inbox files), taken under the perch's
// claim: the longest run of messages that fits in one block whole, or one
// part of a message too long for a block of its own. A message in parts
// takes turns with the messages behind it, so that none of them waits for
// the whole of it, and its last part shares its block with those that fit
// beside it. Only what the reply shows whole, or in its last part, is
// settled, and only once the reply is out.
//
// The perch's marker (inbox.hpp) is held for the whole take: a hook that
// ends on the way, however it ends, leaves it standing, so the next call
// hands out whatever this one took and did not settle. Nothing announced,
// nothing opened: a perch with neither marker costs two looks at its folder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tamsel {

// Puts the reply's text where the model reads it (the hook's reply line);
// true when all of it went out.
using HookReply = std::function<bool(const std::string& text)>;

// Where the reply goes: to a tool call, before the tool runs (the model
// goes on in any case), or to the end of a turn, which the reply holds open
// (the Stop hook). There only a message whose parts have begun goes on, and
// only where the record of its next step is written before the reply, so
// that a record that cannot be kept never holds the turn open for ever.
enum class HookRoad { tool_use, turn_end };

// Takes what waits for `perch` and, when there is something to show, calls
// `reply` once with it; `session` is the Claude Code session the model
// reads in. True when `reply` was called.
bool hand_out_waiting(const std::filesystem::path& perch, std::string_view session,
                      const HookReply& reply, HookRoad road = HookRoad::tool_use);

}  // namespace tamsel
