/*
 * Builds the "PSYCHE_DEAD: " notice and pulls the psyche id back out of a text holding one, as a
 * trimmed slice checked by validate_id_chars.
 */
#include "common/messaging/spine_notice.hpp"

#include "common/perch/id_validate.hpp"
#include "base/utf8.hpp"

namespace tamsel {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  const std::size_t at = text.find(kPsycheDeadPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kPsycheDeadPrefix.size());
  // With neither '<' nor a line feed, find_first_of gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("<\n"));
  const std::string_view id = utf8::trim(rest);
  if (id.empty() || !validate_id_chars(id)) return std::nullopt;
  return id;
}

std::string psyche_dead_notice(std::string_view psyche_id) {
  return std::string(kPsycheDeadPrefix) + std::string(psyche_id);
}

}  // namespace tamsel
