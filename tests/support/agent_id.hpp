#pragma once
// An agent id for a test to hand the perch paths: the text must pass the
// character rule, else the test fails where it is made.

#include <string_view>

#include "common/perch/agent_id.hpp"

namespace tamsel::test {

inline AgentId id(std::string_view text) { return AgentId::parse_name(text).value(); }

}  // namespace tamsel::test
