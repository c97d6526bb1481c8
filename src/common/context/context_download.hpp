#pragma once
// The stored context of a Self, composed into the text that a new session
// of it is given: its memory format, where the live slice was written and
// where the session stands now (with the drift question when the same
// project moved on), the live body, its slice of the current project, and
// the drop files still pending.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace tamsel {

// Heads the one-line report that a Self has no stored context:
// "NO-CONTEXT:<id> (...)". The hyphen sets it apart from the fork's
// "NO_CONTEXT:".
inline constexpr std::string_view kNoContextPrefix = "NO-CONTEXT:";

// "NO-CONTEXT:<id> (no stored context)".
std::string no_context_token(std::string_view self_id);

// The whole payload, or nothing when nothing is stored for the agent (the
// current line alone does not count) or the id breaks the agent-id rule.
// Appends pending drop-file sections to the stored live slice as a side
// effect.
std::optional<std::string> download_payload(std::string_view self_id);

// download_payload cut before its pulse log.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

// The stamp in the head block of `text`: every non-empty line "key: value"
// with a key of a-z and "_"; machine and project are required. Nothing for a
// text without a head block, or a line of another form.
std::optional<Stamp> parse_stamp_head(std::string_view text);

// `text` after its head block, whatever the block holds; `text` itself when
// it has none.
std::string_view strip_frontmatter(std::string_view text);

// `text` before the first line that begins "## Pulse Log (gen", trailing
// white space dropped and one line feed put back; a copy when there is none.
std::string strip_pulse_log(std::string_view text);

}  // namespace tamsel
