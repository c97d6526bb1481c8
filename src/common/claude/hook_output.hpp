#pragma once
// What the hook handlers print for Claude Code: the block of pending
// messages, each tagged with a priority and closed by a banner that tells the
// agent whether it must stop and acknowledge; and the lookup of the self
// perch that belongs to the calling Claude Code process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch/perches.hpp"

namespace tamsel {

struct HookMessage {
  std::string from;  // the sender's agent id
  std::string body;  // the message as delivered
};

// Past this many bytes the block is cut and a notice appended.
inline constexpr std::size_t kHookBlockLimit = 9500;

// A body holding this text anywhere is informational.
inline constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";

bool is_informational(std::string_view body);

// "info" for an informational body, else "normal" from a sender whose id
// ends in "-psyche", else "high".
std::string_view classify_priority(std::string_view from, std::string_view body);

// `&`, `<` and `>` as entities, ampersand first; quotation marks stay.
std::string escape_xml_text(std::string_view text);

// The block: one <tamsel_message from="..." priority="..."> item a message in
// the given order, then the banner (high-priority or informational, or none),
// cut to at most 9500 bytes on a character boundary with the truncation
// notice after it when longer.
std::string format_tamsel_messages(const std::vector<HookMessage>& messages);

// The self perches in enumeration order: those with a `ready` entry whose
// record's state is none of psyche, spine and touch.
std::vector<PerchEntry> list_self_perches();

// The tamsel_id of the first self perch whose recorded parent_pid is the
// Claude Code process this process runs under; nothing when there is none.
std::optional<std::string> find_perch_by_parent_pid();

// Forgets the cached session-to-perch lookup (<tamselery>/.session-cache);
// silent on every failure, a missing file included.
void clear_session_cache();

}  // namespace tamsel
