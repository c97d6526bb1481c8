#pragma once
// A commune: the context brief a Self sends its psyche. It travels as one
// `commune` event line stamped with where the Self works, straight to the
// psyche's listener when the psyche is online, else into its spool; either
// way the Self's commune cursor and its roster entry record it.

#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "base/error.hpp"
#include "common/context/commune_envelope.hpp"
#include "common/messaging/deliver.hpp"

namespace tamsel {

struct CommuneOutcome {
  std::string target;  // <self>-psyche
  bool online = false;  // handed to direct delivery rather than spooled here
  // Where it went: to the listener, or into the spool (an offline psyche's,
  // or an online one's when its listener did not take it, as a brief too
  // large for one frame).
  DeliveryRoute route = DeliveryRoute::Spooled;
  friend bool operator==(const CommuneOutcome&, const CommuneOutcome&) = default;
};

// The whole delivery. Fails with "empty commune body",
// "NO_PERCH:<self>-psyche has no perch (start a live session first)" or,
// when neither the listener nor the spool took it,
// "COMMUNE_FAILED: <self>-psyche: the commune was neither delivered nor
// queued: <reason>", leaving no trace.
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view brief);

// `live commune [SELF_ID]`: the brief comes from standard input. Prints
// "commune delivered to <self>-psyche" or "commune spooled to
// <self>-psyche"; a failure is one line on standard error, and exit 1.
int run_live_commune(const cli::live::Commune& commune);

}  // namespace tamsel
