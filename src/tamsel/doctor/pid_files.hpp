#pragma once
// The doctor's look at the psyche wrappers' pid files in the status folder
// (".psyche-wrapper-<self>.pid", the wrapper's process id in decimal): a file
// whose process is gone is dead, and `fix` deletes it. Nothing is signalled.

#include "tamsel/doctor/report.hpp"

namespace tamsel {

// One "pid:<file name>" row per dead file, else one "pid files" row; no row
// when the status folder cannot be listed. A file that does not read or
// parse is neither alive nor dead.
DiagRows check_wrapper_pid_files(bool fix);

}  // namespace tamsel
