#pragma once
// Clean-ups of perches: the sweep that removes a Self's worker perches whose
// processes are gone, and the soft stop that takes one perch offline while
// keeping its record, its spool and everything else in it. Neither prints
// anything or reports a failure.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tamsel {

// Removes the worker perches of `self_id` that are offline and removable
// (see safe_to_remove): first <tamselery>/<self>/nested/<self>-w<N>, then the
// older flat <tamselery>/<self>-w<N>. Only real directories inside the
// tamselery are removed; a link is never followed. Gives how many
// directories this call removed.
std::size_t sweep_own_orphaned_workers(std::string_view self_id);

// Removes `ready`, `poison`, `.idle-ready` and `.has-messages` from the
// perch; the rest stays, its inbox too: a message waiting there is one its
// agent has not had, kept for its next listener as the spool's rows are.
void soft_stop_perch(const std::filesystem::path& perch);

}  // namespace tamsel
