#pragma once
// The offer of cross-machine sync: when it is due, how the presence of `gh`
// is probed, and the exact offer block.

#include <string>
#include <string_view>

#include "common/settings.hpp"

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

}  // namespace tamsel
