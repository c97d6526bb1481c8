#pragma once
// The soft stop that takes one perch offline while keeping its record, its
// spool and everything else in it. It prints nothing and reports no
// failure. (Removing a perch is remove_perch's, perch_removal.hpp.)

#include <filesystem>

namespace tamsel {

// Removes `ready`, `poison` and `.idle-ready` from the perch; the rest
// stays, its inbox too: a message waiting there is one its agent has not
// had, kept for its next listener as the spool's rows are. The markers of
// what waits (`.has-messages`, and `.has-messages-taken` that a hook's take
// held) go only while nothing waits: while a message in parts, an inbox
// file or an undelivered row does, `.has-messages` stays, so that the hooks
// hand it out once the perch is up again.
void soft_stop_perch(const std::filesystem::path& perch);

}  // namespace tamsel
