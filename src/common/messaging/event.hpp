#pragma once
// Event lines: the one-line markup in which a listener prints every message,
// `<EVENT type="..." ...>body</EVENT>`. Attribute values and bodies are
// escaped so that neither can hold a double quote, a line break or markup of
// their own; every event line built anywhere decodes by these same rules.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// "&" "<" ">" and the double quote become entities, the ampersand first.
std::string event_attr_escape(std::string_view text);

// Inverts event_attr_escape: "&lt;" "&gt;" "&quot;", then "&amp;" last, so
// nothing is decoded twice.
std::string event_attr_unescape(std::string_view text);

// The attribute escape, then every line feed becomes "<br>".
std::string event_body_escape(std::string_view text);

// Inverts event_body_escape exactly: "<br>" first, the ampersand last.
std::string event_body_unescape(std::string_view text);

// The decoded value of the first `from="..."` after the first "<EVENT ", or
// none when there is none, it is unterminated or it is empty.
std::optional<std::string> parse_event_from_attr(std::string_view message);

// A body that is itself a complete event line: it begins with "<EVENT ",
// ends with "</EVENT>" and holds no line feed. Such a body is printed as it
// is, never wrapped.
bool body_is_typed_event_envelope(std::string_view body);

// `<EVENT type="msg" from="FROM">BODY</EVENT>` with both escaped.
std::string compose_msg_event(std::string_view from, std::string_view body);

}  // namespace tamsel
