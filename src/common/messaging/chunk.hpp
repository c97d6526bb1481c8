#pragma once
// Long event lines are split into numbered part lines,
//   <EVENT-PART seq="K/N" id="ID" ATTRS>CHUNK</EVENT-PART>
// each within EVENT_LINE_THRESHOLD bytes. The split works on the escaped
// body and never inside a UTF-8 character; a reader joins the chunks in
// order and decodes once. Only part 1 carries the line's attributes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// The longest line, in bytes, that is printed whole.
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// Eight lowercase hex digits shared by the parts of one split line, taken
// from a clock reading in nanoseconds since the Unix epoch.
std::string event_part_id(std::uint64_t epoch_nanos);

// The line alone when it is short enough or not a well-formed event line,
// else its part lines in order; never empty. The id comes from the clock.
std::vector<std::string> chunk_if_oversized(std::string_view line);
// The same with the part id given.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::string_view part_id);

// The text a listener prints for one delivered message: none for a working
// perch notice; a typed envelope as it is, anything else as a "msg" line;
// split into part lines (joined by line feeds) unless `psyche` is set, whose
// reader takes the whole output at once.
std::optional<std::string> assemble_event_line(std::string_view from, std::string_view body,
                                               bool psyche);

}  // namespace tamsel
