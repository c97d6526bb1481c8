#pragma once
// What a Self holds as stored context right now, quoted for a model under
// fixed headers, and the stamp that names the Self's project rather than the
// folder this process runs in. Both look first at the working folder of the
// Self's perch record, and never take the tracked store's own folder name
// "tracked" for a project when it comes from inside the store.

#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace tamsel {

// "CURRENT_LIVE_CONTEXT:\n" and the stored live slice (marker line removed),
// or "(none — first commune)"; then, only when the Self's project resolves,
// "\n\nCURRENT_PROJECT_CONTEXT (name=<project>):\n" and its project slice, or
// "(none — first commune in project)". No final newline. Never fails.
std::string build_current_context_blocks(std::string_view self_id);

// The current folder's stamp with its project replaced by the Self's: from
// the perch record's `cwd`, else its legacy `project` key, else the current
// folder's own (empty for the tracked store's root). Never fails.
Stamp resolve_self_project_stamp(std::string_view self_id);

}  // namespace tamsel
