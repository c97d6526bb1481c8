#pragma once
// Reading environment variables the way every part of the system does.

#include <optional>
#include <string_view>

namespace tamsel {

// The value of `name` when it is set, valid UTF-8 and not empty; otherwise
// nothing. The view is valid until the environment changes.
std::optional<std::string_view> usable_env(const char* name);

}  // namespace tamsel
