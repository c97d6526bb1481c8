#pragma once
// An agent id that has passed the id rule. It can only be made by parsing,
// and the perch paths take nothing else, so a text that was never checked
// cannot become a path. The one refusal is "INVALID_ID:<text>".

#include <compare>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

class AgentId {
 public:
  // An id a person may use (id_is_valid: 1 to 64 bytes of ASCII letters,
  // digits, '-', '_').
  static Result<AgentId> parse(std::string_view text);
  // The character rule alone, without the length cap: an id derived from a
  // valid one (`<self>-psyche`, `<self>-w3`) or a name already in use.
  static Result<AgentId> parse_name(std::string_view text);

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  operator std::string_view() const { return text_; }

  // `<id>-psyche`: the id of this Self's psyche.
  AgentId psyche() const;

  friend bool operator==(const AgentId&, const AgentId&) = default;
  friend auto operator<=>(const AgentId&, const AgentId&) = default;
  friend bool operator==(const AgentId& id, std::string_view text) { return id.text_ == text; }

 private:
  explicit AgentId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The refusal of a text that is not an id: "INVALID_ID:<text>".
Error invalid_id(std::string_view text);

}  // namespace tamsel

template <>
struct std::hash<tamsel::AgentId> {
  std::size_t operator()(const tamsel::AgentId& id) const noexcept {
    return std::hash<std::string>{}(id.str());
  }
};
