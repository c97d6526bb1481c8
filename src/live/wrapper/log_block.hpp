#pragma once
// A payload in the wrapper log: its header as one time-stamped line, then
// each line of the payload below it as ">>>  <line>", without a time, so a
// prompt or an answer reads in the log as it was.

#include <string>
#include <string_view>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// What begins each line of a payload.
inline constexpr std::string_view kLogBlockPrefix = ">>>  ";

// The lines under the header: ">>>  (empty)" for a payload that is blank,
// else ">>>  " before every line (split at line feeds, a carriage return
// before one dropped, no extra line after a final line feed).
std::string format_log_block(std::string_view payload);

// The header through state.log, then the payload lines.
void log_block(const WrapperState& state, std::string_view header, std::string_view payload);

}  // namespace tamsel::wrapper
