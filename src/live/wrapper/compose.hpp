#pragma once
// The texts at both ends of a message's way to the psyche's model: the
// commune envelope built from a dropped commune file, the prompt made of any
// message (an event line becomes a plain header and its body, decoded once,
// so nothing a sender wrote can pose as framing), and the block of the
// Self's outstanding alarms that follows every prompt.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/commune_envelope.hpp"
#include "common/tracked/stamp.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// The commune envelope of a dropped commune file: the same line that
// `live commune` sends (the body escaped once, the timestamp as it is).
inline std::string compose_commune_payload(std::string_view timestamp, const Stamp& stamp,
                                           std::string_view body) {
  return compose_commune_envelope(timestamp, stamp, body);
}

// The attributes of an opening tag, decoded; a name given twice keeps the
// later value. The walk stops at the first attribute it cannot read (an
// unquoted or single-quoted value, say), keeping those before it.
std::map<std::string, std::string> parse_event_attrs(std::string_view opening_tag);

// For a message that begins (after white space) with `<EVENT`:
//   Inbound <type> envelope at <timestamp>:
//     machine: ..., project: ..., branch: ..., head_sha: ... (a line each)
//   (an empty line, then the decoded body)
// with "EVENT", "(no timestamp)" and "(unknown)" for missing attributes.
// Anything else comes back unchanged; a malformed envelope also writes one
// "[STDIN] malformed envelope, passing through raw (...)" line to stderr.
std::string compose_llm_prompt_from_envelope(std::string_view message);

// The OUTSTANDING_PULSES block for the alarms in the list at `path` due
// strictly after `now` (Unix seconds), in list order; empty when there are
// none or the list cannot be read as a JSON array. Reads only.
std::string compose_passive_context_at(const std::filesystem::path& path, std::int64_t now);

// The same for the wrapper's Self and the current time.
std::string compose_passive_context(const WrapperState& state);

}  // namespace tamsel::wrapper
