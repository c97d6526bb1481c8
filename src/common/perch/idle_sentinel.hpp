#pragma once
// The idle sentinel: a zero-byte `.more-done` in the nested perch of a live
// Self's psyche, left when the Self's session goes idle. The psyche's wrapper
// judges it by its age, counted from its creation, so an existing sentinel is
// only ever opened in place, never removed and made anew.

#include <string_view>

namespace tamsel {

inline constexpr std::string_view kMoreDoneSentinel = ".more-done";

// Writes the sentinel for `self_id` when no echo commune's model run is
// asking (TAMSEL_ECHO_COMMUNE), the Self's record says it is live with a
// session, and its psyche is online (its nested perch has `ready`).
// Silent in every case.
void write_more_done_sentinel(std::string_view self_id);

}  // namespace tamsel
