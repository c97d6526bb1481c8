#pragma once
// The switch for extra diagnostic lines on standard error.

namespace tamsel::trace {

// VMR_TRACE is set to a non-empty UTF-8 value other than "0". Read afresh on
// every call.
bool enabled();

}  // namespace tamsel::trace
