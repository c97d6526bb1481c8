#pragma once
// The shape of the perch tree as the doctor reports it: the Self and psyche
// perches that are offline (they persist by design), the nested psyche
// perches whose Self has no record, and how many worker perches are left
// offline (cleaned at the next live start or signoff). Nothing is repaired.

#include "tamsel/doctor/report.hpp"

namespace tamsel {

// One "perch:<id>" row per offline Self or psyche perch; possibly none.
DiagRows check_offline_perches();

// One "perch:<id>" row per orphan psyche, else one "orphan psyches" row.
DiagRows check_orphan_psyches();

// Always one "orphan workers" row.
DiagResult check_orphan_workers();

}  // namespace tamsel
