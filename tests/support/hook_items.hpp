#pragma once
// A hook's tamsel_messages block read back the way the agent reads it: its
// items with their attributes and unescaped bodies, and the messages that
// come in parts over several replies joined again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::test {

struct HookItem {
  std::string from;
  std::string priority;
  std::string part;  // "K of N", or empty for a whole message
  std::string body;
};

// `&amp;`, `&lt;` and `&gt;` back to their characters.
std::string unescape_xml_text(std::string_view text);

// The items of a block in order; an item cut short is none.
std::vector<HookItem> hook_items(std::string_view block);

// The bodies of the items of reply after reply, each once whole: a part is
// kept until the last part of its message has come, while whole messages
// may come between its parts. A part that is not the one after the last (a
// part shown again, or one skipped) fails the test.
class HookBodies {
 public:
  // The messages that `block` completes, in order.
  std::vector<std::string> add(std::string_view block);

 private:
  std::string parts_;
  std::size_t next_part_ = 1;
};

}  // namespace tamsel::test
