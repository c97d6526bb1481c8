#pragma once
// The settings mirror of a session start: the final TAMSEL and LIVE values
// of the session's export lines copied into the `env` object of Claude
// Code's user settings (<claude folder>/settings.json), so that they reach
// every tool of every session. Only those two entries are ours; every other
// member and entry stays, in its place and order. The file is written in
// place, and only when the values there differ; it is never created.

#include <optional>
#include <string_view>

#include "base/json_strict.hpp"

namespace tamsel {

// The settings with `env.TAMSEL` and `env.LIVE` set to the expected values;
// nothing when `settings` is no object or both already hold them. An entry
// that exists keeps its place, a missing one goes last (TAMSEL before LIVE);
// an `env` that is no object is replaced in its place; a missing one goes
// last. Reads and writes nothing.
std::optional<json::Json> compute_settings_update(const json::Json& settings,
                                                  std::string_view expected_tamsel,
                                                  std::string_view expected_live);

// The mirror, from CLAUDE_ENV_FILE's last TAMSEL line. Reports on standard
// error only, one "[tamsel] ..." line per event.
void sync_settings_json();

}  // namespace tamsel
