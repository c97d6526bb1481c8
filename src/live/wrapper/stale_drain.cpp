/*
 * Clears leftover init_signoff envelopes from the psyche's spool by reading every queued row and
 * marking the matching ones delivered.
 */
#include "live/wrapper/stale_drain.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/messaging/spool.hpp"
#include "live/wrapper/control.hpp"

namespace tamsel::wrapper {

void drain_stale_init_signoffs(const WrapperState& state) {
  auto rows = peek_all(state.psyche_id);
  if (!rows) return;
  std::vector<std::int64_t> stale;
  for (const SpoolRow& row : *rows) {
    // Only the body decides; the rows are collected by id so that one mark_delivered call covers
    // them all.
    if (is_init_signoff_envelope(row.body)) stale.push_back(row.id);
  }
  if (stale.empty()) return;
  (void)mark_delivered(state.psyche_id, stale);
  state.log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(),
                        state.psyche_id));
}

}  // namespace tamsel::wrapper
