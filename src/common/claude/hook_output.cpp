#include "common/claude/hook_output.hpp"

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
  std::string block = "<tamsel_messages>\n";
  bool any_high = false;
  bool any_info = false;
  for (const auto& m : messages) {
    std::string_view priority = classify_priority(m.from, m.body);
    any_high = any_high || priority == "high";
    any_info = any_info || priority == "info";
    // The sender stands in an attribute: its quotation marks are escaped too,
    // so a forged id cannot close the attribute and add its own.
    block += "<tamsel_message from=\"";
    block += event_attr_escape(m.from);
    block += "\" priority=\"";
    block += priority;
    block += "\">";
    block += escape_xml_text(m.body);
    block += "</tamsel_message>\n";
  }
  block += "</tamsel_messages>\n\n";
  if (any_high) {
    block += kHighBanner;
  } else if (any_info) {
    block += kInfoBanner;
  }
  if (block.size() > kHookBlockLimit) {
    block.resize(utf8::floor_boundary(block, kHookBlockLimit));
    block += kTruncated;
  }
  return block;
}

}  // namespace tamsel
