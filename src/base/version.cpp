#include "base/version.hpp"

#include <charconv>

namespace tamsel {

std::optional<Version> parse_version(std::string_view name) {
  Version version{};
  for (std::size_t part = 0; part < 3; ++part) {
    const auto dot = name.find('.');
    std::string_view digits = part < 2 ? name.substr(0, dot) : name;
    if (part < 2 && dot == std::string_view::npos) return std::nullopt;
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version[part]);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (part < 2) name.remove_prefix(dot + 1);
  }
  return version;
}

}  // namespace tamsel
