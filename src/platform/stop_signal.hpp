#pragma once
// Long-running loops stop on SIGINT and SIGTERM at a point of their own
// choosing, so that they can release what they hold first.

namespace tamsel::platform {

// From now on SIGINT and SIGTERM only raise the stop flag (a blocking wait
// they interrupt returns early), and SIGPIPE is ignored so that writing to a
// closed output fails instead of ending the process.
void catch_stop_signals();

// True once SIGINT or SIGTERM has arrived.
bool stop_requested();

}  // namespace tamsel::platform
