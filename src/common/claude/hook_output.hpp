#pragma once
// What the hook handlers print for Claude Code: the block of pending
// messages, each tagged with a priority and closed by a banner that tells the
// agent whether it must stop and acknowledge.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tamsel
