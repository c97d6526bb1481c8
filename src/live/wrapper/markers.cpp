/*
 * Finds the bracketed markers in the psyche's answer and delivers them. parse_markers scans for
 * opening tags and the first matching closing tag of each, and deliver_markers picks each marker's
 * target from its word and sends its text on, or only logs it.
 */
#include "live/wrapper/markers.hpp"

#include <fmt/format.h>

#include "common/messaging/deliver.hpp"
#include "common/messaging/event.hpp"
#include "common/perch/agent_id.hpp"
#include "base/utf8.hpp"

namespace tamsel::wrapper {

namespace {

constexpr std::size_t kMaxWord = 32;

bool is_word_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The word of an opening tag "[WORD]" at `pos`, or empty.
std::string_view opening_word(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && end - pos - 1 < kMaxWord && is_word_char(text[end])) ++end;
  if (end == pos + 1 || end >= text.size() || text[end] != ']') return {};
  return text.substr(pos + 1, end - pos - 1);
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view answer) {
  std::vector<Marker> markers;
  std::size_t pos = 0;
  while ((pos = answer.find('[', pos)) != std::string_view::npos) {
    const std::string_view word = opening_word(answer, pos);
    if (word.empty()) {
      ++pos;
      continue;
    }
    // The body begins after both brackets: for "[REPLY]" at 0 it starts at 0 + 5 + 2 = 7.
    const std::size_t body = pos + word.size() + 2;
    const std::string close = "[/" + std::string(word) + "]";
    const std::size_t end = answer.find(close, body);
    if (end == std::string_view::npos) {
      // Without a closing tag the search resumes just after the opening tag, so tags inside its
      // would-be text can still be found.
      pos = body;
      continue;
    }
    const std::string_view content = utf8::trim(answer.substr(body, end - body));
    // A pair around only white space yields no marker, but the scan still moves past its closing
    // tag.
    if (!content.empty()) markers.push_back({std::string(word), std::string(content)});
    pos = end + close.size();
  }
  return markers;
}

std::size_t deliver_markers(const WrapperState& state, std::string_view message,
                            std::string_view answer, MarkerFate fate) {
  std::size_t sent = 0;
  for (const Marker& marker : parse_markers(answer)) {
    std::string named;
    if (marker.type == "REPLY") {
      named = parse_event_from_attr(message).value_or(state.self_id.str());
    } else if (marker.type == "NOTIFY") {
      named = state.self_id.str();
    } else {
      state.log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
      continue;
    }
    const auto target = AgentId::parse(named);
    if (!target) {
      // Only the length of the rejected target is logged, not its text.
      state.log(fmt::format("[MARKER] {} target is not an agent id ({} bytes); not sent",
                            marker.type, named.size()));
      continue;
    }
    // Counted before the LogOnly check, so logged-only markers count as sent; the length logged is
    // in bytes.
    ++sent;
    if (fate == MarkerFate::LogOnly) {
      state.log(fmt::format("[MARKER] {} to {}: {} chars, not sent (final session)", marker.type,
                            named, marker.content.size()));
      continue;
    }
    state.log(
        fmt::format("[MARKER] {} to {}: {} chars", marker.type, named, marker.content.size()));
    deliver_body(*target, state.psyche_id, marker.content);
  }
  return sent;
}

}  // namespace tamsel::wrapper
