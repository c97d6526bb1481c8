#pragma once
// The control message that asks a psyche's wrapper for an echo commune of a
// session that has just ended (cleared or compacted), forwarded to the Self
// as well: one line
//   FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true source=<clear|compact>
// The session-start hook builds it and the wrapper parses it; both go by the
// prefix and the session-id shape here, so the two sides cannot drift apart.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

// 36 characters, hex digit groups 8-4-4-4-12 (either case) joined by "-".
bool is_claude_uuid_shape(std::string_view text);

// The message for a prior session id and the source token ("clear" or
// "compact"); nothing when the id does not have the shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source);

}  // namespace tamsel
