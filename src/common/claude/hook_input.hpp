#pragma once
// The record that Claude Code writes to a hook's standard input: one JSON
// object, of which each hook reads a few string members and ignores the
// rest.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Standard input read to its end, once. Bytes that are not valid UTF-8 (or
// a read that fails) give the empty text.
std::string read_hook_stdin();

// The values of `keys`, in their order, from the top-level object that the
// whole text holds (white space around it allowed). A member that is absent
// or null gives nothing. The record does not read when the text is not one
// JSON object, or when one of `keys` holds a value other than a string or
// null, or stands twice; members of other names may hold anything.
std::optional<std::vector<std::optional<std::string>>> read_hook_record(
    std::string_view input, std::initializer_list<std::string_view> keys);

// The one key `key` of such a record, when the record reads and the value
// is a non-empty string.
std::optional<std::string> hook_string(std::string_view input, std::string_view key);

// The session-start (and other) hook reply: {"hookSpecificOutput":
// {"hookEventName":<event>,"additionalContext":<context>}} in compact form.
std::string hook_reply_line(std::string_view event, std::string_view context);

// Writes `text` (and a line feed) to standard output with one write and
// flushes; false when not all of it went out.
bool write_stdout_text(std::string_view text);
bool write_stdout_line(std::string_view text);

}  // namespace tamsel
