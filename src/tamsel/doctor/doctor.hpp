#pragma once
// `doctor [--fix]`: the system's self-check. Every check of the home store,
// the environment, the perch tree, the registry, the wrappers' pid files,
// the spools, the tracked store and the remote sync reports its findings as
// rows; with --fix the checks also repair what they can as they go. The
// report goes to standard output, the lines of repairs to standard error;
// the exit status is 1 when any row fails, else 0.

#include "cli/records.hpp"
#include "tamsel/doctor/report.hpp"

namespace tamsel {

int run_doctor(const cli::Doctor& command);

// Every check in its fixed order; never fails. The home root and the
// folders the checks read are created when missing.
DoctorReport doctor_result(bool fix);

// The home root's folders: "vmr layout", Pass or Fail with the missing ones
// and each link that stands in place of one (or of a folder on its way),
// which is never followed. With `fix` the missing ones are made as empty
// folders (0700, as the home store makes its own), and the row is a repair's
// Warn that says so; Fail when one could not be made, or a link stands.
DiagResult check_home_layout(bool fix = false);

// $TAMSEL and $LIVE as the session-start hook sets them: "env vars".
DiagResult check_env_vars();

}  // namespace tamsel
