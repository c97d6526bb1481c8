#pragma once
// A wall-clock time of the machine's zone turned back into instants. Most
// local times name one instant; around a daylight-saving change a repeated
// hour names two and a skipped hour none.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tamsel {

// The instants (Unix seconds, ascending) whose local time is `wall`: the
// local date and time counted in seconds as if it were UTC.
std::vector<std::int64_t> local_instants(std::int64_t wall);

// The local date and time "%Y-%m-%dT%H:%M:%S" (exactly 19 characters, no
// zone), counted as if it were UTC; nothing for any other text.
std::optional<std::int64_t> parse_naive_date_time(std::string_view text);

}  // namespace tamsel
