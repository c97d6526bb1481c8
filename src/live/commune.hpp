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

namespace tamsel {

struct CommuneOutcome {
  std::string target;  // <self>-psyche
  bool online = false;  // handed to direct delivery rather than spooled here
  friend bool operator==(const CommuneOutcome&, const CommuneOutcome&) = default;
};

// The whole delivery. Fails with "empty commune body" or
// "NO_PERCH:<self>-psyche has no perch (start a live session first)",
// leaving no trace.
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view brief);

// `live commune [SELF_ID]`: the brief comes from standard input.
int run_live_commune(const cli::live::Commune& commune);

}  // namespace tamsel
