#pragma once
// The pick spec: one JSON object that tells the /vmr:live picker which agent
// to launch in the current repository (the process's working folder, whose
// roster is ./.claude/LIVE_AGENT_IDS.json).
//
// Without a name it is one of four kinds: `auto` (exactly one of the
// roster's agents is offline: launch it), `pick` (two or more are offline:
// a question over the three most recently active), `all-live` (every agent
// of the roster is online: offer to fork one) and `prompt-new` (an empty
// roster: three starter ids made from the folder's name). With a name the
// user typed it is a `resolve` object: whether the name is in this roster,
// whether a perch of that name is online, and which other repositories
// have perches of that name. Keys stand in a fixed order; nothing is
// written, and nothing fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "base/json_strict.hpp"

namespace tamsel {

json::Json build_spec(const std::optional<std::string>& resolve);

// The letters, digits, '-' and '_' of a folder name, at most the first 52;
// nothing when none is left.
std::optional<std::string> repo_starter_prefix(std::string_view basename);

// Component by component, '/' and '\' both separating, doubled and trailing
// separators making no difference, letter case counting.
bool same_path(std::string_view a, std::string_view b);

// `live pick-spec [--resolve <NAME>]`: the picker's choice as one compact JSON line.
int run_live_pick_spec(const cli::live::PickSpec& command);

}  // namespace tamsel
