#pragma once
// What a `claude -p` run answered. The client prints plain text, one JSON
// result document, or JSON lines (stream form); the wrapper takes the
// model's words out of any of them, and the session id out of the JSON
// forms of a fresh run.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel::wrapper {

// The answer text, possibly empty: the string "result" of a whole JSON
// document; else, over the JSON lines, the "text" items of every
// "assistant" line joined by line feeds, or failing those the last
// "result"; else the output trimmed.
std::string extract_response_text(std::string_view output);

// The "session_id" of the whole JSON document, or the last one on the JSON
// lines; only a Claude session id (8-4-4-4-12 hex digits) counts, since it
// goes into later command lines and the state file.
std::optional<std::string> extract_session_id(std::string_view output);

// Whether the client's JSON result says its run failed ("is_error": true),
// as an API error does: the session it names never heard the turn.
bool reports_an_error(std::string_view output);

}  // namespace tamsel::wrapper
