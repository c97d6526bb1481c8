#pragma once
// The printed perch listing of `list` and `live list`: one terse
// "<TAG>:<id>" line a perch, each Self heading its psyche and workers
// (indented by two blanks), nested perches whose Self is not listed last at
// the top level with a marker. The tag of an online perch is its record's
// state in capitals (LIVE, LISTENER, PSYCHE, WORKING, ...; the id's kind when
// the record does not read), of a stale or offline perch "OFFLINE"; a stale
// perch's note follows the id. Verbose adds " pending=<n>" to the line and
// the record's text below it, indented by four more blanks.

#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/list_filter.hpp"

namespace tamsel {

inline constexpr std::string_view kNoParentMarker = " (no parent perch)";

struct ListPrint {
  bool verbose = false;
  // Only live agents: the groups whose Self's record says `live` or that
  // hold a psyche, and psyche perches without a listed Self.
  bool live_only = false;
};

// The whole standard output of a listing.
std::string format_listing(const PerchListing& listing, const ListPrint& print);

// What a listing command writes on standard error: a warning about
// orphaned perch directories when there are any, saying how many of them
// doctor --fix removes and how many it keeps; else nothing.
std::string listing_notes(const PerchListing& listing);

// collect() with the mode of the flags and, with `here`, the current
// folder's project names; prints the listing. Exits 0.
int print_perch_listing(bool all, bool offline, bool here, const ListPrint& print);

}  // namespace tamsel
