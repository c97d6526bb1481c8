#pragma once
// At the start of its loop a wrapper takes the init_signoff envelopes still
// queued in its psyche's spool out of circulation: they ended an earlier
// generation and must not end this one.

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// Marks every undelivered spool row of the psyche whose body is an
// init_signoff envelope delivered, in one transaction, wherever it stands in
// the queue, and logs "discarded <n> stale INIT_SIGNOFF(s) from spool for
// <psyche>". Every other row stays queued in its order. A spool that cannot
// be read, or holds no such row, is left alone and nothing is logged.
void drain_stale_init_signoffs(const WrapperState& state);

}  // namespace tamsel::wrapper
