#pragma once
// `stop [ID] [--all]`: takes perches offline. Every listener of the
// perch's id that shows it is of this home is ended (listener_end.hpp),
// never pid 0 or 1, this process or its group, or an id above INT32_MAX,
// and the perch is soft-stopped: `ready`, its markers and its inbox files
// go, its record and spool stay. --all looks at the processes once a round
// of ending for all its perches. A live Self's
// psyche sees its Self gone and ends its generation itself, after one echo
// commune of the Self's last session.
//
// ID names one flat perch (a Self, spine or touch); without ID it is the
// calling session's own perch, as `whoami` finds it; --all is every flat
// perch that is up (ID is then not needed). An id whose perch folder has
// gone while a listener of this home runs for it is stopped all the same
// (--all finds it among the registrations and the processes). Prints
// "STOPPED:<id>" for each perch stopped, exit 0; "STOP_FAILED:<id> ..." for
// one whose listener still runs, exit 1. Refused, with nothing touched and
// exit 1: "INVALID_ID:<id>"; a psyche or worker id ("STOP_INVALID:<id>
// ..."): a psyche's generation ends with `live stop <self>`, a worker goes
// offline with its subagent; "NO_PERCH:<id>" for an id without a perch or a
// listener of this home; without ID and --all, a session that has no perch.

#include <string>
#include <vector>

#include "cli/records.hpp"

namespace tamsel {

int run_stop(const cli::Stop& command);

}  // namespace tamsel
