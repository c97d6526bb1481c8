/*
 * Pulls the live slice and the project slice out of a payload by their tags. extract_tag finds the
 * first opening tag and the first closing tag after it. parse_two_slice calls it for both names
 * and, when neither pair is found, falls back to the whole trimmed payload as the live context.
 */
#include "common/context/envelope.hpp"

#include "base/utf8.hpp"

namespace tamsel {

std::optional<std::string> extract_tag(std::string_view payload, std::string_view name) {
  std::string open;
  open.append("<").append(name).append(">");
  std::string close;
  close.append("</").append(name).append(">");
  const std::size_t start = payload.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + open.size();
  // The closing tag is searched for only after the opening tag, so a stray closing tag earlier in
  // the text is ignored. A nested pair of the same name ends at the inner closing tag.
  const std::size_t end = payload.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(utf8::trim(payload.substr(body, end - body)));
}

TwoSlice parse_two_slice(std::string_view payload) {
  TwoSlice slices{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  // Only when both slices are missing; a payload that has just one slice leaves the other one
  // empty.
  if (!slices.live && !slices.project) slices.live = std::string(utf8::trim(payload));
  return slices;
}

}  // namespace tamsel
