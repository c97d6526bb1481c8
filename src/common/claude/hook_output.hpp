#pragma once
// What the hook handlers print for Claude Code: the block of pending
// messages, each tagged with a priority and closed by a banner that tells the
// agent whether it must stop and acknowledge.

#include <cstddef>
#include <optional>
#include <span>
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

// How many of `messages`, from the first, make a block of kHookBlockLimit
// bytes at most, banner and all, which format_tamsel_messages returns uncut:
// none when the first is too long for a block of its own.
std::size_t tamsel_messages_that_fit(std::span<const HookMessage> messages);
// No block holds more messages than this, however short.
std::size_t most_tamsel_messages_in_a_block();
// The room one message's item takes in a block, escaped; nothing when it is
// too long for a block of its own, banner and all (it goes in parts).
std::optional<std::size_t> tamsel_message_room(std::string_view from, std::string_view body);

// A message too long for a block of its own goes in parts, a block each.
// Where each part begins in the body, the first at 0: each part's block is
// kHookBlockLimit bytes at most, and each part ends on a character boundary
// of the body, so that no character and no entity of the escaped text is
// split. A part holds one character at least, whatever the room.
std::vector<std::size_t> tamsel_message_parts(const HookMessage& message);
// The block of part `index` (from 0) of `message` cut at `starts`: its item
// carries part="K of N" after the priority, which, like the banner, is the
// whole message's. The messages `beside` follow it whole, and the banner
// is theirs too.
std::string format_tamsel_message_part(const HookMessage& message,
                                       std::span<const std::size_t> starts, std::size_t index,
                                       std::span<const HookMessage> beside = {});
// Which of `messages` make a block whole, banner and all, in their order:
// each joins while the block stays within the limit, a message too long for
// a block of its own is passed over (it goes in parts), and the first other
// that does not fit ends them. The second form: the block begins with part
// `index` of `message`.
std::vector<std::size_t> tamsel_messages_that_join(std::span<const HookMessage> messages);
std::vector<std::size_t> tamsel_messages_that_join_part(const HookMessage& message,
                                                        std::span<const std::size_t> starts,
                                                        std::size_t index,
                                                        std::span<const HookMessage> others);

// Appended to a block that leaves whole messages waiting: the next tool
// calls bring them (the hook of every call takes what waits, a `poll` of
// the model's own included).
std::string_view tamsel_messages_left_notice();
// Appended to the block of a part that is not the last, and to a block
// that leaves a message in parts with `shown` of its `count` parts out:
// how its parts join, and what brings the rest. Only a tool call's hook
// brings a part, so each says so and asks for a call where the model has
// none to make; `turns`: other messages wait behind it, which take the
// next calls in turn with its parts.
std::string tamsel_message_part_notice(std::size_t index, std::size_t count, bool turns);
std::string tamsel_message_parts_pending_notice(std::size_t shown, std::size_t count, bool turns);
// What the end of a turn hands the model while a message is in parts, with
// `shown` of its `count` parts out: a short request for the tool call that
// brings the next (the parts themselves never go as a Stop hook's reason,
// which the client keeps twice and caps in a row).
std::string tamsel_message_parts_call_for(std::size_t shown, std::size_t count);
// The same while a reply has left whole messages, or a long one not begun,
// for the next tool calls.
std::string tamsel_messages_call_for();

}  // namespace tamsel
