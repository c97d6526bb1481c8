#include "common/claude/hook_output.hpp"

#include <algorithm>
#include <string>

#include "common/messaging/event.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kHighBanner =
    "[TAMSEL SYSTEM - HIGHEST PRIORITY] You have received high-priority tamsel messages above. "
    "STOP your current task and acknowledge each high-priority message BEFORE continuing with "
    "any tool use. If you are about to spawn subagent(s), run them in the background so you "
    "remain available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[TAMSEL SYSTEM] Informational tamsel messages above \u2014 no acknowledgment needed. "
    "Continue your current task.";
constexpr std::string_view kTruncated =
    "\n[Messages truncated. Run $TAMSEL poll to see remaining.]";
constexpr std::string_view kMoreWaiting =
    "\n[More tamsel messages are waiting. Your next tool calls bring them.]";

constexpr std::string_view kOpen = "<tamsel_messages>\n";
constexpr std::string_view kClose = "</tamsel_messages>\n\n";
constexpr std::string_view kItemEnd = "</tamsel_message>\n";

std::string_view banner_of(bool any_high, bool any_info) {
  if (any_high) return kHighBanner;
  if (any_info) return kInfoBanner;
  return {};
}

// An item up to its body: <tamsel_message from="..." priority="..."> with
// part="..." before the ">" when given.
std::string item_start(std::string_view from, std::string_view priority,
                       std::string_view part = {}) {
  // The sender stands in an attribute: its quotation marks are escaped too,
  // so a forged id cannot close the attribute and add its own.
  std::string start = "<tamsel_message from=\"";
  start += event_attr_escape(from);
  start += "\" priority=\"";
  start += priority;
  if (!part.empty()) {
    start += "\" part=\"";
    start += part;
  }
  start += "\">";
  return start;
}

std::size_t escaped_size(char c) {
  switch (c) {
    case '&':
      return 5;
    case '<':
    case '>':
      return 4;
    default:
      return 1;
  }
}

std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (char c : text) size += escaped_size(c);
  return size;
}

std::string part_text(std::size_t index, std::size_t count) {
  return std::to_string(index + 1) + " of " + std::to_string(count);
}

// The size of a block as items join it, banner and all.
class BlockSize {
 public:
  void add(std::size_t item, std::string_view priority) {
    items_ += item;
    high_ = high_ || priority == "high";
    info_ = info_ || priority == "info";
  }
  std::size_t size() const {
    return kOpen.size() + items_ + kClose.size() + banner_of(high_, info_).size();
  }
  // How many of `messages`, from the first, join it whole within the limit.
  std::size_t fit(std::span<const HookMessage> messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!join(messages[i])) return i;
    }
    return messages.size();
  }
  // Which of `messages` join it whole, in order, passing over those too
  // long for a block of their own; the first other that does not fit ends
  // them.
  std::vector<std::size_t> join_passing_long(std::span<const HookMessage> messages) {
    std::vector<std::size_t> joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (BlockSize alone; !alone.join(messages[i])) continue;
      if (!join(messages[i])) break;
      joined.push_back(i);
    }
    return joined;
  }

 private:
  // `m` in, when the block stays within the limit.
  bool join(const HookMessage& m) {
    const std::string_view priority = classify_priority(m.from, m.body);
    BlockSize with = *this;
    with.add(item_start(m.from, priority).size() + escaped_size(m.body) + kItemEnd.size(),
             priority);
    if (with.size() > kHookBlockLimit) return false;
    *this = with;
    return true;
  }

  std::size_t items_ = 0;
  bool high_ = false;
  bool info_ = false;
};

// Where part `index` of `body` cut at `starts` ends.
std::size_t part_end(std::string_view body, std::span<const std::size_t> starts,
                     std::size_t index) {
  return index + 1 < starts.size() ? starts[index + 1] : body.size();
}

// The parts out of `count`, and what brings the rest: a tool call's hook,
// one part a call, and nothing else; where other messages wait behind the
// message (`turns`), they take the next calls in turn with its parts, so
// the count of calls is not the count of parts.
std::string rest_of_parts(std::size_t shown, std::size_t count, bool turns) {
  const std::string rest = shown + 1 == count
                               ? "Part " + std::to_string(count) + " of " + std::to_string(count)
                               : "Parts " + std::to_string(shown + 1) + " to " +
                                     std::to_string(count);
  if (turns) {
    return " Join its parts in the order of their numbers. " + rest +
           " will come with your next tool calls, taking turns with the other messages waiting "
           "for you; when you have no other call to make, run `true` with the Bash tool, and "
           "again after each reply, until part " +
           part_text(count - 1, count) + " has come.]";
  }
  return " Join its parts in the order of their numbers. " + rest +
         " will come one with each tool call you make; when you have no other call to make, run "
         "`true` with the Bash tool once for each part still to come.]";
}

}  // namespace

bool is_informational(std::string_view body) {
  return body.find(kWorkingPerchNotice) != std::string_view::npos;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
  if (is_informational(body)) return "info";
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string format_tamsel_messages(const std::vector<HookMessage>& messages) {
  std::string block(kOpen);
  bool any_high = false;
  bool any_info = false;
  for (const auto& m : messages) {
    std::string_view priority = classify_priority(m.from, m.body);
    any_high = any_high || priority == "high";
    any_info = any_info || priority == "info";
    block += item_start(m.from, priority);
    block += escape_xml_text(m.body);
    block += kItemEnd;
  }
  block += kClose;
  block += banner_of(any_high, any_info);
  if (block.size() > kHookBlockLimit) {
    block.resize(utf8::floor_boundary(block, kHookBlockLimit));
    block += kTruncated;
  }
  return block;
}

std::size_t tamsel_messages_that_fit(std::span<const HookMessage> messages) {
  BlockSize block;
  return block.fit(messages);
}

std::optional<std::size_t> tamsel_message_room(std::string_view from, std::string_view body) {
  const std::string_view priority = classify_priority(from, body);
  const std::size_t item = item_start(from, priority).size() + escaped_size(body) + kItemEnd.size();
  BlockSize alone;
  alone.add(item, priority);
  if (alone.size() > kHookBlockLimit) return std::nullopt;
  return item;
}

std::size_t most_tamsel_messages_in_a_block() {
  const std::size_t least = item_start("", "info").size() + kItemEnd.size();
  return (kHookBlockLimit - kOpen.size() - kClose.size()) / least;
}

std::vector<std::size_t> tamsel_message_parts(const HookMessage& message) {
  const std::string_view body = message.body;
  const std::string_view priority = classify_priority(message.from, body);
  // Room for the widest part attribute: no message has more parts than bytes.
  const std::string widest(std::to_string(body.size()).size(), '9');
  const std::size_t frame = kOpen.size() + kClose.size() +
                            banner_of(priority == "high", priority == "info").size() +
                            item_start(message.from, priority, widest + " of " + widest).size() +
                            kItemEnd.size();
  // No character takes more than five bytes escaped ("&amp;"; UTF-8 takes four at most).
  constexpr std::size_t kLongestCharacter = 5;
  const std::size_t room =
      std::max(kHookBlockLimit > frame ? kHookBlockLimit - frame : 0, kLongestCharacter);
  std::vector<std::size_t> starts{0};
  std::size_t used = 0;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t length = utf8::decode_at(body, at).length;
    const std::size_t size = escaped_size(body.substr(at, length));
    if (used + size > room && at > starts.back()) {
      starts.push_back(at);
      used = 0;
    }
    used += size;
    at += length;
  }
  return starts;
}

std::vector<std::size_t> tamsel_messages_that_join(std::span<const HookMessage> messages) {
  BlockSize block;
  return block.join_passing_long(messages);
}

std::vector<std::size_t> tamsel_messages_that_join_part(const HookMessage& message,
                                                        std::span<const std::size_t> starts,
                                                        std::size_t index,
                                                        std::span<const HookMessage> others) {
  const std::string_view body = message.body;
  const std::string_view priority = classify_priority(message.from, body);
  const std::size_t begin = starts[index];
  BlockSize block;
  block.add(item_start(message.from, priority, part_text(index, starts.size())).size() +
                escaped_size(body.substr(begin, part_end(body, starts, index) - begin)),
            priority);
  block.add(kItemEnd.size(), priority);
  return block.join_passing_long(others);
}

std::string format_tamsel_message_part(const HookMessage& message,
                                       std::span<const std::size_t> starts, std::size_t index,
                                       std::span<const HookMessage> beside) {
  const std::string_view body = message.body;
  const std::string_view priority = classify_priority(message.from, body);
  bool any_high = priority == "high";
  bool any_info = priority == "info";
  const std::size_t begin = starts[index];
  std::string block(kOpen);
  block += item_start(message.from, priority, part_text(index, starts.size()));
  block += escape_xml_text(body.substr(begin, part_end(body, starts, index) - begin));
  block += kItemEnd;
  for (const HookMessage& m : beside) {
    const std::string_view other = classify_priority(m.from, m.body);
    any_high = any_high || other == "high";
    any_info = any_info || other == "info";
    block += item_start(m.from, other);
    block += escape_xml_text(m.body);
    block += kItemEnd;
  }
  block += kClose;
  block += banner_of(any_high, any_info);
  return block;
}

std::string_view tamsel_messages_left_notice() { return kMoreWaiting; }

std::string tamsel_message_part_notice(std::size_t index, std::size_t count, bool turns) {
  return "\n[Long message: part " + part_text(index, count) + " above." +
         rest_of_parts(index + 1, count, turns);
}

namespace {

std::string parts_out(std::size_t shown, std::size_t count) {
  return shown == 1 ? "part 1 of " + std::to_string(count) + " is"
                    : "parts 1 to " + part_text(shown - 1, count) + " are";
}

}  // namespace

std::string tamsel_message_parts_pending_notice(std::size_t shown, std::size_t count,
                                                bool turns) {
  return "\n[Long message: " + parts_out(shown, count) + " out." +
         rest_of_parts(shown, count, turns);
}

std::string tamsel_message_parts_call_for(std::size_t shown, std::size_t count) {
  // None out yet (a compaction or a clear starts it again, a new session
  // of the perch has seen none of it, or its first part was never read):
  // all of it is still to come. A record that does not know the count (an
  // older one) names no last part. Other messages may take turns with its
  // parts: the request counts replies, not parts.
  const std::string out = shown == 0 || count == 0 ? "its parts come"
                                                   : parts_out(shown, count) + " out, and the rest comes";
  const std::string last = count == 0 ? "its last part" : "part " + part_text(count - 1, count);
  return "[tamsel: a long message is waiting for you: " + out +
         " with your next tool calls. Run `true` with the Bash tool now, and "
         "again after each reply, until " + last + " has come.]";
}

std::string tamsel_messages_call_for() {
  return "[tamsel: more tamsel messages are waiting for you, and only your tool calls bring "
         "them. Run `true` with the Bash tool now, and again after each reply that says more "
         "are waiting.]";
}

}  // namespace tamsel
