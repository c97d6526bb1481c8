#pragma once
// The soft stop that takes one perch offline while keeping its record, its
// spool and everything else in it. It prints nothing and reports no
// failure. (Removing a perch is remove_perch's, perch_removal.hpp.)

#include <filesystem>

namespace tamsel {

// Removes `ready`, `poison`, `.idle-ready`, `.has-messages` and the marker a
// hook's take held (`.has-messages-taken`) from the perch; the rest stays,
// its inbox too: a message waiting there is one its agent has not had, kept
// for its next listener as the spool's rows are.
void soft_stop_perch(const std::filesystem::path& perch);

}  // namespace tamsel
