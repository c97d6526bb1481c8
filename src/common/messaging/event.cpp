/*
 * Escapes and unescapes event-line attribute values and bodies as fixed runs of whole-text
 * substitutions, then builds a msg line and reads its sender back. Escaping turns the ampersand
 * first and unescaping turns it last, so no entity that one step makes or reads is touched by
 * another.
 */
#include "common/messaging/event.hpp"

#include <initializer_list>
#include <utility>

namespace tamsel {
namespace {

constexpr std::string_view kOpen = "<EVENT ";
constexpr std::string_view kClose = "</EVENT>";

// One escape step after another, each over the whole text; the order of the
// steps is part of the format.
std::string replace_steps(std::string_view text,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> steps) {
  // Each step rewrites the whole output of the step before it, and a step whose text does not
  // occur leaves the string as it is.
  std::string out(text);
  for (const auto& [from, to] : steps) {
    if (out.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      next.append(out, pos, hit - pos);
      next.append(to);
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::string attr_decode(std::string_view text) {
  // Example: "&amp;lt;" holds no "&lt;", so only the last step acts and yields "&lt;", decoded
  // once and not twice.
  return replace_steps(text, {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}});
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
  return replace_steps(text, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}});
}

std::string event_attr_unescape(std::string_view text) { return attr_decode(text); }

std::string event_body_escape(std::string_view text) {
  // Markup is escaped before line feeds become "<br>", so a literal "<br>" in the text arrives as
  // "&lt;br&gt;" and the unescape's first step restores only line feeds.
  return replace_steps(event_attr_escape(text), {{"\n", "<br>"}});
}

std::string event_body_unescape(std::string_view text) {
  return replace_steps(text, {{"<br>", "\n"},
                              {"&lt;", "<"},
                              {"&gt;", ">"},
                              {"&quot;", "\""},
                              {"&amp;", "&"}});
}

std::optional<std::string> parse_event_from_attr(std::string_view message) {
  std::size_t open = message.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kFrom = "from=\"";
  std::size_t from = message.find(kFrom, open);
  if (from == std::string_view::npos) return std::nullopt;
  std::size_t start = from + kFrom.size();
  // The value ends at the next double quote, which event_attr_escape keeps out of every value.
  std::size_t end = message.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return attr_decode(message.substr(start, end - start));
}

bool body_is_typed_event_envelope(std::string_view body) {
  // One line only: printed as it is, a line feed would start a second event.
  return body.starts_with(kOpen) && body.ends_with(kClose) &&
         body.find('\n') == std::string_view::npos;
}

std::string compose_msg_event(std::string_view from, std::string_view body) {
  std::string line = "<EVENT type=\"msg\" from=\"";
  line += event_attr_escape(from);
  line += "\">";
  // Example: from "bo" and body "hi\nyo" give `<EVENT type="msg" from="bo">hi<br>yo</EVENT>` on
  // one line.
  line += event_body_escape(body);
  line += kClose;
  return line;
}

}  // namespace tamsel
