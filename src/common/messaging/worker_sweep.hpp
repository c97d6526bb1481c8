#pragma once
// The sweep of a Self's worker perches whose processes are gone. It prints
// nothing and reports no failure.

#include <cstddef>
#include <string_view>

namespace tamsel {

// Removes the worker perches of `self_id` that are offline and removable
// (see safe_to_remove): first <tamselery>/<self>/nested/<self>-w<N>, then the
// older flat <tamselery>/<self>-w<N>. Each goes by remove_perch, so a worker
// perch that holds messages stays. Only real directories inside the
// tamselery are removed; a link is never followed. Gives how many
// directories this call removed.
std::size_t sweep_own_orphaned_workers(std::string_view self_id);

}  // namespace tamsel
