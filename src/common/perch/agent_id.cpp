/*
 * Builds checked agent ids. parse applies the full id rule and parse_name only the character rule;
 * both refuse with invalid_id's error.
 */
#include "common/perch/agent_id.hpp"

#include "common/perch/id_validate.hpp"

namespace tamsel {

Result<AgentId> AgentId::parse(std::string_view text) {
  if (!id_is_valid(text)) return std::unexpected(invalid_id(text));
  return AgentId(std::string(text));
}

Result<AgentId> AgentId::parse_name(std::string_view text) {
  if (!validate_id_chars(text)) return std::unexpected(invalid_id(text));
  return AgentId(std::string(text));
}

// The suffix is appended without a new check.
AgentId AgentId::psyche() const { return AgentId(text_ + "-psyche"); }

Error invalid_id(std::string_view text) { return Error{"INVALID_ID:" + std::string(text)}; }

}  // namespace tamsel
