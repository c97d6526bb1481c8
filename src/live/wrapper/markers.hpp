#pragma once
// The markers in the psyche's answer, which are all of it that leaves its
// session: "[REPLY]text[/REPLY]" goes back to the sender of the message
// answered (the Self when there is none), "[NOTIFY]text[/NOTIFY]" to the
// Self. The psyche's instruction file teaches the form.

#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

struct Marker {
  std::string type;     // the word between the brackets, as written: "REPLY", "NOTIFY", ...
  std::string content;  // the text between the tags, trimmed
  friend bool operator==(const Marker&, const Marker&) = default;
};

// Every "[WORD]...[/WORD]" of the answer in order of appearance, WORD being
// capital letters and "_" (at most 32). An opening tag without its closing
// tag is text, and so is a pair that encloses only white space; a marker's
// text runs to the first closing tag of its word, and the search goes on
// after it.
std::vector<Marker> parse_markers(std::string_view answer);

// What becomes of the markers of an answer: sent on, or only logged (the
// final session's: its Self is signing off, and what it sent would wait for
// a later session as stale messages).
enum class MarkerFate { Send, LogOnly };

// Sends each marker of `answer` on, in order, from the psyche: REPLY to the
// `from` of the message's event line, or to the Self when it has none;
// NOTIFY to the Self; any other word is logged as unknown. A target outside
// the id rule is logged and skipped. Each delivery is logged with the length
// of its text ("[MARKER] REPLY to <id>: <n> chars"); one that fails does not
// stop the next. Each has been handed to its target's listener, or its
// spool, by the time this returns. Gives how many were sent on. Under
// LogOnly nothing is sent: each is logged with ", not sent (final
// session)" after its length, and counted as if it had been.
std::size_t deliver_markers(const WrapperState& state, std::string_view message,
                            std::string_view answer, MarkerFate fate = MarkerFate::Send);

}  // namespace tamsel::wrapper
