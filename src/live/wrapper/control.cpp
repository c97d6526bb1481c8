/*
 * Recognises the wrapper's three control messages in a poll's output by searching an ASCII-lowered
 * copy of the text and then reading values from the original text at the same offsets. This works
 * because ascii_lower changes only the bytes A-Z. The fire trigger's fields come from splitting
 * its tail into white-space separated key=value words with for_each_word. The file_drop event's
 * attributes come from extract_attr_value, which reads the span between the opening marker and the
 * first close tag after it. No state is kept between calls.
 */
#include "live/wrapper/control.hpp"

#include "common/messaging/event.hpp"
#include "base/utf8.hpp"
#include "common/context/echo_trigger.hpp"

namespace tamsel::wrapper {

namespace {

constexpr std::string_view kInitSignoffOpen = "<event type=\"init_signoff\"";
constexpr std::string_view kEventClose = "</event>";
constexpr std::string_view kFireToken = "fire_echo_commune_now";

// The text split at runs of Unicode white space, calling `piece` for each.
template <class F>
void for_each_word(std::string_view text, F piece) {
  // `start` marks where the current word began and is only read while `in_word` is true.
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const utf8::Decoded d = utf8::decode_at(text, pos);
    // A byte that does not decode as valid UTF-8 counts as part of a word, not as a separator.
    const bool space = d.valid && utf8::is_white_space(d.code_point);
    if (space && in_word) piece(text.substr(start, pos - start));
    if (!space && !in_word) start = pos;
    in_word = !space;
    pos += d.length;
  }
  // A word that runs to the end of the text has no space after it to close it, so it is flushed
  // here; an empty or all-space text never calls `piece`.
  if (in_word) piece(text.substr(start));
}

// The decoded value of the first `key="..."` in `header`; none when it is
// missing, unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  // The key is matched in the text as given, so only a lowercase `kind="` or `path="` is found,
  // even though the event marker itself matches in any case.
  const std::string needle = std::string(key) + "=\"";
  const std::size_t at = header.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = header.find('"', start);
  // `end == start` is the empty value `key=""`; the value also stops at its first '"'.
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return event_attr_unescape(header.substr(start, end - start));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above and stay as they are, so the length
    // and every offset are kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_init_signoff_envelope(std::string_view message) {
  return ascii_lower(message).find(kInitSignoffOpen) != std::string::npos;
}

std::optional<FireTrigger> parse_fire_echo_commune_now(std::string_view message) {
  const std::size_t token = ascii_lower(message).find(kFireToken);
  if (token == std::string::npos) return std::nullopt;
  // The offset found in the lowered copy is also valid in `message`; the fields are read from the
  // original so their case survives.
  std::string_view payload = message.substr(token + kFireToken.size());
  // With no '<', find gives npos and substr keeps the rest of the text.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> prior;
  std::optional<bool> forward;
  std::optional<std::string> source;
  bool bad = false;
  for_each_word(payload, [&](std::string_view word) {
    const std::size_t eq = word.find('=');
    // Once a value has failed, later words are ignored; a word without '=' is skipped.
    if (bad || eq == std::string_view::npos) return;
    // The word is split at its first '=', so a value may itself contain '='.
    const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "prior_session") {
      if (!is_claude_uuid_shape(value)) bad = true;
      prior = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") bad = true;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") bad = true;
      source = std::string(value);
    }
  });
  // For `FIRE_ECHO_COMMUNE_NOW prior_session=<id> forward_to_self=yes source=clear`, the second
  // word sets `bad`, so the result is none even though all three keys were seen.
  if (bad || !prior || !forward || !source) return std::nullopt;
  return FireTrigger{*prior, *forward, *source};
}

std::optional<FileDrop> parse_file_drop_event(std::string_view message) {
  const std::string lowered = ascii_lower(message);
  const std::size_t open = lowered.find(FILE_DROP_OPEN_LOWER);
  if (open == std::string::npos) return std::nullopt;
  // The close tag is searched for only after the opening, so a `</event>` earlier in the text does
  // not end this header.
  const std::size_t close = lowered.find(kEventClose, open);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view header = message.substr(open, close - open);
  auto kind = extract_attr_value(header, "kind");
  auto path = extract_attr_value(header, "path");
  if (!kind || !path) return std::nullopt;
  // The kind is compared case-sensitively, so `kind="Commune"` is refused.
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  // For kind commune the path must end in `-commune.md`, as in `/home/u/p/.claude/ada-commune.md`.
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDrop{std::move(*kind), std::move(*path)};
}

}  // namespace tamsel::wrapper
