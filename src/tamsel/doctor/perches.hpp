#pragma once
// The doctor's look at what dead processes leave in the perch tree: perches
// whose `ready` marker outlived everything that could serve them, and perch
// directories without a record that nothing protects. A recorded process
// counts only while it is still the one recorded (recorded_listener,
// recorded_claude, recorded_wrapper). With `fix` they are repaired in the
// same pass: the marker goes, a top-level orphan is removed, a nested one is
// taken offline (its record, spool and inbox stay). A top-level orphan that
// holds messages (undelivered spool rows, inbox files) is the perch of an
// agent that has not started yet: it is reported and kept whole. A perch
// folder that this user may not read is reported as such and left alone.

#include "tamsel/doctor/report.hpp"

namespace tamsel {

// One "perch:<name>" row per link that stands in the perch tree in place of
// a perch or of its `nested` folder: the doctor enters none of them, with
// or without --fix, and removes none. No row when there is none.
DiagRows check_perch_links();

// One "perch:<name>" row per stale perch, else one "stale perches" row.
DiagRows check_stale_perches(bool fix);

// One "perch:<name>" row per orphan, else one "orphan dirs" row; no row when
// the perch root cannot be listed. Every repair is announced on standard
// error as it is made.
DiagRows check_orphan_dirs(bool fix);

}  // namespace tamsel
