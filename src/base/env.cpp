/*
 * Reads an environment variable, treating an unset, empty or non-UTF-8 value alike as absent.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace tamsel {

std::optional<std::string_view> usable_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string_view value(raw);
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

}  // namespace tamsel
