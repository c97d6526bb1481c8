/*
 * Builds the control line that asks a psyche's wrapper for an echo commune. Any prior session id
 * without the 8-4-4-4-12 hex shape is refused, which also keeps the id free of spaces in this
 * space-separated line.
 */
#include "common/context/echo_trigger.hpp"

namespace tamsel {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_claude_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Offsets 8, 13, 18 and 23 are the dashes between the groups; every other offset must hold a
    // hex digit.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source) {
  if (!is_claude_uuid_shape(prior_session)) return std::nullopt;
  std::string body(FIRE_ECHO_COMMUNE_NOW_PREFIX);
  // The source token is appended as given; only the session id is checked.
  body.append(prior_session).append(" forward_to_self=true source=").append(source);
  return body;
}

}  // namespace tamsel
