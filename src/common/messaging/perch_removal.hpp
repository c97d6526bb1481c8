#pragma once
// The one way a perch is removed. Whatever removes a perch (the session's
// clean-up, the doctor's repairs, the sweep of a Self's orphaned workers)
// decides by its own rule that the perch is done with, and then leaves the
// removal to this: the perch goes, with everything under it, only when
// neither it nor any perch nested in it holds a message, and it is held
// against writers (perch_hold.hpp) from that look until it is gone, so that
// no message that a writer was told it stored goes with it.

#include <filesystem>
#include <string>

#include "common/messaging/held_messages.hpp"

namespace tamsel {

struct PerchRemoval {
  enum class Outcome {
    Removed,  // it is gone, with everything under it
    Gone,     // nothing was there any more (another removal came first)
    Kept,     // it, or a perch nested in it, holds messages: nothing was touched
    Failed,   // not removed, or not all of it: `reason` says why
  };
  Outcome outcome = Outcome::Failed;
  HeldMessages held;   // what it holds, when Kept
  std::string reason;  // why, when Failed

  bool removed() const { return outcome == Outcome::Removed || outcome == Outcome::Gone; }
};

// What `perch` and the perches of its nested folder hold: what the removal
// asks before it removes. Links are passed over (removing the perch takes a
// link, not what it points to).
HeldMessages held_in_perch_tree(const std::filesystem::path& perch);

// Removes `perch` unless it holds messages, as above. A link at `perch` is
// removed itself, never what it points to, and holds none of the perch's
// messages; whether `perch` may be reached at all is the caller's to judge.
PerchRemoval remove_perch(const std::filesystem::path& perch);

}  // namespace tamsel
