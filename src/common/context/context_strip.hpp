#pragma once
// Context slices carry one routing marker line (common/context/precedence_marker),
// "<!-- vmr:source=<direct|llm> vmr:routed_at=<time> -->", as line 1 or
// right after a short YAML head. It is routing data, not slice text: the
// readers here return the slice without it. And the router's guard window,
// read from the planning configuration of the current folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tamsel {

// `text` without its marker line, when one stands at a marker place (line 1,
// or the line right after a head YAML block of at most 10 lines). At most
// one line is removed; every other byte comes back as it was.
std::string strip_route_marker(std::string_view text);

// The file's text through strip_route_marker, or the file system's error
// as it was (not found, not UTF-8: illegal_byte_sequence, ...).
std::expected<std::string, std::error_code> read_context_body_stripped(
    const std::filesystem::path& path);

// `route_guard_window_secs` of ./.planning/config.json when it is a JSON
// integer in the signed 64-bit range; 60 on every other outcome.
std::int64_t read_route_guard_window_secs();

}  // namespace tamsel
