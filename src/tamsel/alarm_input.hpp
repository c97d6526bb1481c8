#pragma once
// What `new-alarm` makes of its arguments: the alarm's body (from the
// message words, a message file or standard input), whether that body is a
// path that a shell layer on Windows (MSYS) rewrote, and its due time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamsel {

// Standard input read to its end as UTF-8 text.
using StdinReader = std::function<std::expected<std::string, std::error_code>()>;
std::expected<std::string, std::error_code> read_stdin_text();

// The first source that yields text: the words joined by single blanks
// (unless they are only white space), else the message file, else standard
// input, the last two without their trailing CR and LF. Standard input is
// read only when neither gives a body. The errors begin with
// "NEW-ALARM-INVALID: ".
std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file,
    const StdinReader& read_stdin = read_stdin_text);

// True when the text, after leading white space, looks like a path that
// MSYS made of an argument beginning with "/": a Git for Windows or drive
// path naming the plugin's commands, or a /usr/, /mingw64/, /mingw32/,
// /c/ or /d/ path.
bool is_msys_mangled(std::string_view text);

// The due time of a spec, in Unix seconds: "+<N>m", "+<N>h", "+<N>h<M>m"
// from `now` (N and M signed integers), an RFC 3339 date-time, or a local
// "%Y-%m-%dT%H:%M:%S" that names exactly one instant of the machine's zone.
// An offset that leaves the 64-bit range is refused.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec, std::int64_t now);

}  // namespace tamsel
