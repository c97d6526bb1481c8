#pragma once
// Long-running loops stop on SIGINT, SIGTERM and SIGHUP at a point of their own
// choosing, so that they can release what they hold first.

#include <chrono>

namespace tamsel::platform {

// From now on SIGINT, SIGTERM and SIGHUP only raise the stop flag (a blocking wait
// they interrupt returns early), and SIGPIPE is ignored so that writing to a
// closed output fails instead of ending the process.
void catch_stop_signals();

// True once SIGINT, SIGTERM or SIGHUP has arrived.
bool stop_requested();

// The first of those signals that arrived, 0 before any.
int stop_signal();

// Waits `duration`, or less when one of those signals arrives first (also
// one that arrives just before the wait begins). False when it was cut
// short by a stop.
bool sleep_unless_stopped(std::chrono::milliseconds duration);

// "SIGINT", "SIGTERM" or "SIGHUP" for those signals, "another signal" otherwise.
const char* stop_signal_name(int signal);

}  // namespace tamsel::platform
