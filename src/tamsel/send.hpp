#pragma once
// `send` (also `deliver`), `ring` (also `ask`) and the older `reply`: each
// reads the message body whole from standard input, checks every id first,
// and prints nothing on success. A message that neither a listener nor the
// spool took is reported on one line with exit status 1.
//
// `send <TARGET> [FROM]` delivers from FROM (no sender without it);
// `send --reply-to <SENDER> <OWN_ID>` answers SENDER from OWN_ID;
// `--deferred` only spools, for the hooks to deliver. `ring <TARGET> <FROM>`
// sends, then waits for TARGET's answer to FROM and prints it as an event
// line; no answer in time is RING_TIMEOUT (status 1), a SIGINT, SIGTERM or
// SIGHUP before it is RING_INTERRUPTED (status 128 + the signal). `reply <SENDER> [MY_ID]` is `send --reply-to <SENDER> <MY_ID>`.

#include <chrono>
#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

// How long `ring` waits for the answer.
inline constexpr std::chrono::seconds kRingWait{120};

int run_send(const cli::Send& command);
int run_ring(const cli::Ring& command);
int run_reply(const cli::Reply& command);

// The ring with the body in hand.
int ring_message(const cli::Ring& command, std::string_view body, std::chrono::milliseconds wait);

}  // namespace tamsel
