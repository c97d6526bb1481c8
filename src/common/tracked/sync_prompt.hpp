#pragma once
// The offer of cross-machine sync: when it is due, how the presence of `gh`
// is probed, the exact offer block, and its delivery to a live agent's perch.

#include <string>
#include <string_view>

#include "common/tracked/settings.hpp"

namespace tamsel {

// True when the offer is due: `gh` is present and the state is `Unset`, or
// `RemindLater` whose cooldown is absent or has run out at `now` (a UTC time
// text, compared by text).
bool should_emit_sync_prompt(const SyncSettings& settings, std::string_view now, bool gh);

// Starts `gh --version` and waits for it at most 500 ms, returning as soon as
// it ends. Present unless it cannot be started or ends with a failing status;
// one still running at the bound counts as present and is killed.
bool gh_present();

// The offer block, byte for byte; a message body, never a hook reply.
const std::string& build_sync_prompt_block();

// Reads the sync settings and, when the offer is due (the state is looked at
// before `gh` is probed, so the probe costs nothing when no offer can be),
// delivers the block as one message to the agent's own perch. An invalid id
// delivers nothing. True when the listener or the spool took the block.
bool deliver_sync_prompt_to_perch(std::string_view agent_id);

}  // namespace tamsel
