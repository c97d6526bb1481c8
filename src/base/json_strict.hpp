#pragma once
// The one strict JSON reader that every stored record goes through, and the
// small vocabulary that record readers share: typed reads that tell an
// integer from a float and check its range, and the failure texts a record
// reader gives when a value has the wrong kind, a field is missing or an
// array has the wrong length.
//
// What "strict" means here:
//   - the text is exactly one JSON value; only space, tab, line feed and
//     carriage return may stand around it;
//   - a byte-order mark at the start is refused (it is no JSON whitespace);
//   - a key given twice in one object is refused, at any depth (unless the
//     caller reads a tolerant file and asks for the later value to win);
//   - a number written without fraction or exponent stays an integer
//     (signed when negative, unsigned otherwise); anything else is a float,
//     and so is an integer too large for 64 bits.
// Null stays a value of its own: `obj.contains(k)` tells a member that is
// null from one that is absent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel::json {

using Json = nlohmann::ordered_json;

// What a key given twice in one object means.
enum class RepeatedKeys {
  refuse,     // the text is refused: every stored record
  last_wins,  // the later value replaces the earlier: files read tolerantly
};

// Parses `text` strictly (above). The error names what was wrong and where.
Result<Json> parse(std::string_view text, RepeatedKeys repeated = RepeatedKeys::refuse);

// The written forms. Compact: no blank or line break between tokens.
// Pretty: two spaces per level, "key": value, an empty array or object as
// [] or {}. Neither ends with a line feed. Strings are UTF-8 as they are,
// with only the quotation mark, the backslash and control characters
// escaped; a string that is not valid UTF-8 has its bad bytes replaced, so
// writing never fails.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

// Integer reads: a value only when `v` is an integer in the type's range.
// A float (12.0 included), a string of digits, a boolean or null gives none.
std::optional<std::uint32_t> to_u32(const Json& v);
std::optional<std::uint64_t> to_u64(const Json& v);
std::optional<std::int64_t> to_i64(const Json& v);

// How a value shows in a failure text: string "x", integer `-1`,
// floating point `12.5`, boolean `true`, null, map, sequence.
std::string describe(const Json& v);

// The failure texts shared by the record readers.
Error invalid_type(const Json& got, std::string_view expected);
Error invalid_length(std::size_t got, std::string_view expected);
Error missing_field(std::string_view name);

// Typed field reads for record readers; the error uses the texts above.
Result<std::string> read_string(const Json& v);
// Null reads as absent, a string as the text, anything else fails.
Result<std::optional<std::string>> read_optional_string(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);

}  // namespace tamsel::json
