#pragma once
// Perches that exist twice: a psyche or worker perch nested under its Self
// and an older flat copy of the same id. The flat copy is a stale leftover;
// `fix` removes it when it is not online, hosts no nested perches of its own
// and holds no messages (a copy that holds some is reported and kept). The
// nested copy is never touched.

#include "tamsel/doctor/report.hpp"

namespace tamsel {

// One "perch:<id>" row per duplicated id (by id), else one "duplicate
// perches" row.
DiagRows check_flat_nested_duplicates(bool fix);

}  // namespace tamsel
