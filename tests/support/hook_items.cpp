/*
 * Parses tamsel_message items out of a hook's text: each head gives the from, priority and part
 * attributes, and each body is unescaped. HookBodies feeds block after block through hook_items
 * and passes whole items straight through. It joins numbered parts in parts_ until the part whose
 * index equals its total closes the message.
 */
#include "support/hook_items.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tamsel::test {

std::string unescape_xml_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool entity = false;
    // Only these three entities are decoded; any other text after an ampersand is copied as it
    // stands.
    for (auto [from, to] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (text.substr(at).starts_with(from)) {
        out += to;
        at += std::string_view(from).size();
        entity = true;
        break;
      }
    }
    if (!entity) out += text[at++];
  }
  return out;
}

std::vector<HookItem> hook_items(std::string_view block) {
  std::vector<HookItem> items;
  // An item ends only at a close tag followed by a newline.
  constexpr std::string_view open = "<tamsel_message ", close = "</tamsel_message>\n";
  for (std::size_t at = 0; (at = block.find(open, at)) != std::string_view::npos;) {
    // The head ends at the first quote followed by '>' after the open tag.
    const std::size_t head_end = block.find("\">", at);
    const std::size_t end = block.find(close, at);
    if (head_end == std::string_view::npos || end == std::string_view::npos) break;
    const std::string_view head = block.substr(at, head_end + 1 - at);
    auto attribute = [&](std::string_view name) {
      const std::size_t from = head.find(" " + std::string(name) + "=\"");
      if (from == std::string_view::npos) return std::string();
      // The value starts past the space, the name, '=' and the quote: in ` from="a"` the match is
      // at 0 and the value at 4 + 3 = 7.
      const std::size_t value = from + name.size() + 3;
      return std::string(head.substr(value, head.find('"', value) - value));
    };
    items.push_back({attribute("from"), attribute("priority"), attribute("part"),
                     unescape_xml_text(block.substr(head_end + 2, end - head_end - 2))});
    // The search resumes after the close tag; an item missing its head end or close tag ends the
    // parse and drops it and every later item.
    at = end + close.size();
  }
  return items;
}

std::vector<std::string> HookBodies::add(std::string_view block) {
  std::vector<std::string> whole;
  for (HookItem& item : hook_items(block)) {
    if (item.part.empty()) {
      whole.push_back(std::move(item.body));
      continue;
    }
    // For "2 of 3" the index is "2" and the total "3"; a part without " of " takes its whole text
    // as the index and never completes a message.
    const std::size_t of = item.part.find(" of ");
    const std::string index = item.part.substr(0, of);
    // Parts must arrive as 1, 2, 3 and so on; a part out of turn fails the test but is still
    // appended.
    EXPECT_EQ(index, std::to_string(next_part_)) << "part " << item.part << " out of turn";
    parts_ += item.body;
    if (of != std::string::npos && index == item.part.substr(of + 4)) {
      // std::exchange hands out the joined body and leaves parts_ empty for the next message.
      whole.push_back(std::exchange(parts_, ""));
      next_part_ = 1;
    } else {
      ++next_part_;
    }
  }
  return whole;
}

}  // namespace tamsel::test
