#pragma once
// The start road of a psyche generation after its wrapper was spawned: the
// Self's sessions.log sealed, the boot row of the new session once the
// wrapper has published it, the tracked record bumped; and the move of a
// log's content into another folder, which leaves the log empty in place.

#include <filesystem>
#include <string_view>

#include "live/wrapper/handoff_state.hpp"

namespace tamsel {

// In order: the generation of the Self's psyche status (1 without one);
// sessions.log sealed under it ("WARNING: sessions log seal failed for
// <self> gen <gen>: <error> (continuing)" on stderr); the wait for the
// psyche's session in wrapper-state.json (labelled "boot"), and without one
// nothing more; the boot row ("WARNING: sessions log boot append failed for
// <self>: <error> (continuing)"); the tracked record bumped for "boot".
// False when the wait gave no session.
bool emit_boot_trigger_after_spawn(const AgentId& self_id, const AgentId& psyche_id,
                                   const wrapper::RetryPlan& wait = {});

// A source that exists with content is copied to <dst_dir>/<name> (the
// folder made when missing, a file there replaced) and, once the copy
// stands, emptied in place. A missing or empty source changes nothing.
// Links are never followed. Failures are ignored.
void relocate_log_file(const std::filesystem::path& src, const std::filesystem::path& dst_dir,
                       std::string_view name);

}  // namespace tamsel
