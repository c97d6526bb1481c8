#pragma once
// The doctor's look at the agent registry: a row whose listener no longer
// answers, or whose process is gone, is stale. Only loopback addresses are
// dialled; any other counts as unreachable. With `fix` the rows of dead
// processes are deleted while they still hold the pid found dead, so a
// listener that registered in the meantime keeps its row; a registry file
// that SQLite cannot read as a database is moved aside.

#include "tamsel/doctor/report.hpp"

namespace tamsel {

// Always one "registry" row.
DiagResult check_registry(bool fix);

}  // namespace tamsel
