/*
 * Renders a payload as prefixed lines under one time-stamped header line, so multi-line prompts
 * and answers stay readable in the log.
 */
#include "live/wrapper/log_block.hpp"

#include "base/utf8.hpp"
#include "live/wrapper/log.hpp"

namespace tamsel::wrapper {

std::string format_log_block(std::string_view payload) {
  if (utf8::trim(payload).empty()) return std::string(kLogBlockPrefix) + "(empty)\n";
  std::string out;
  out.reserve(payload.size() + payload.size() / 8 + 8);
  while (!payload.empty()) {
    const std::size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    // A final line feed leaves the payload empty and ends the loop, so "a\r\nb\n" gives exactly
    // two lines, ">>>  a" and ">>>  b".
    payload = nl == std::string_view::npos ? std::string_view{} : payload.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(kLogBlockPrefix).append(line).push_back('\n');
  }
  return out;
}

void log_block(const WrapperState& state, std::string_view header, std::string_view payload) {
  state.log(header);
  if (!state.log_path.empty()) append_log_text(state.log_path, format_log_block(payload));
}

}  // namespace tamsel::wrapper
