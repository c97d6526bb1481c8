#pragma once
// Version numbers of the program and its plugin: "major.minor.patch".

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsel {

using Version = std::array<std::uint32_t, 3>;

// "major.minor.patch", each a decimal number within 32 bits (leading zeros
// allowed); nothing for any other text.
std::optional<Version> parse_version(std::string_view name);

}  // namespace tamsel
