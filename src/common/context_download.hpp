#pragma once
// The stored context of a Self, composed into the text that a new session
// of it is given.

#include <string_view>

namespace tamsel {

// Heads the one-line report that a Self has no stored context:
// "NO-CONTEXT:<id> (...)". The hyphen sets it apart from the fork's
// "NO_CONTEXT:".
inline constexpr std::string_view kNoContextPrefix = "NO-CONTEXT:";

}  // namespace tamsel
