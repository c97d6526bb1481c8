#pragma once
// Notes a Self adds to its psyche's stored live context after the signoff:
// each amendment is one dated "Post-Signoff Amendment" section, stamped with
// where the Self stands, at the end of agents/<id>/live_context.md, then the
// commune cursor moves, the tracked agent record is bumped as at a signoff,
// and the change is committed.

#include <ostream>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

struct AmendSignoffOutcome {
  bool amended = false;  // true on every success
  friend bool operator==(const AmendSignoffOutcome&, const AmendSignoffOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const AmendSignoffOutcome& outcome);

// Fails with "empty amendment body", "INVALID_ID:<id>", "NO-CONTEXT:<id>
// (nothing to amend — no stored context)", or a read or write failure of
// the file (then nothing else is touched). A store without git, or a commit
// that fails, is a warning (once per process) and the amendment stands.
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id,
                                                 std::string_view message);

}  // namespace tamsel
