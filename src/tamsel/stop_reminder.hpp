#pragma once
// Claude Code's Stop hook: the reminders handed to Claude before it ends a
// turn, each at most once. The version sentinel is their memory: with no
// sentinel at all the plugin is new on this machine and Claude gets the
// primer; with a sentinel older than the running version it gets the
// changelog block of the update. Either way the running version is stored
// first, and the block is handed out only when that store succeeded, so no
// failure can hand it out at every stop. The reply keeps Claude from
// stopping: {"decision":"block","reason":<block>}.
//
// Before both comes the re-arm line of a live Self whose listener is down
// (see listener_rearm.hpp); a reminder that is due then waits for a later
// stop, as its sentinel is left as it was. And before that, while the
// hooks hand out a long message in parts, the request for the tool call
// that brings its next part (hook_handout.hpp), once a step, with the line
// after it: the turn goes on, a call a part, until its last part is out.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// The block due at this stop, with the sentinel already updated; nothing
// when no reminder is due.
std::optional<std::string> version_prompt();

// The Stop hook's reply for `reason`, compact JSON.
std::string stop_block_reply(std::string_view reason);

// The Stop hook with its record and the session id read from it: prints
// the reply when a line or a reminder is due, nothing otherwise. Quiet
// inside an echo commune's model run and a psyche's session.
void hook_stop(std::string_view input, const std::optional<std::string>& session_id);

}  // namespace tamsel
