#pragma once
// The three control messages that the wrapper tells apart from ordinary ones
// in the whole output of an inner poll: the init_signoff envelope, the
// FIRE_ECHO_COMMUNE_NOW trigger and the file_drop event. Each looks at the
// whole text at once, matching its markers without regard to ASCII case;
// every value it returns keeps the case it was sent in. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel::wrapper {

// The opening of a file_drop event, as the lowered text shows it.
inline constexpr std::string_view FILE_DROP_OPEN_LOWER = "<event type=\"file_drop\"";

// The text with ASCII A-Z turned into a-z and nothing else changed, so its
// byte offsets are those of the text.
std::string ascii_lower(std::string_view text);

// The text holds `<event type="init_signoff"` in any case: a raw envelope,
// never the escaped form inside another body or the word in prose.
bool is_init_signoff_envelope(std::string_view message);

// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=true|false
// source=clear|compact", bare or as the body of an event line.
struct FireTrigger {
  std::string prior_session;  // the shape of a Claude session id, as sent
  bool forward_to_self = false;
  std::string source;  // "clear" or "compact"
  friend bool operator==(const FireTrigger&, const FireTrigger&) = default;
};

// The trigger's fields, read from just after the token up to the first "<"
// (the close tag) or the end. None when one of the three keys is missing or
// holds a value outside its set; other keys are ignored and a repeated key
// replaces the earlier value.
std::optional<FireTrigger> parse_fire_echo_commune_now(std::string_view message);

// `<EVENT type="file_drop" kind="..." path="..." ...></EVENT>`.
struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // as sent, decoded
  friend bool operator==(const FileDrop&, const FileDrop&) = default;
};

// The drop announced in the text: its kind is commune or signoff, and its
// path contains "/.claude/" and ends in "-<kind>.md". None otherwise, and
// when the event has no close tag.
std::optional<FileDrop> parse_file_drop_event(std::string_view message);

}  // namespace tamsel::wrapper
