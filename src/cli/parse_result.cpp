/*
 * Linear search by id over the result's arguments, first match winning.
 */
#include "cli/parse_result.hpp"

namespace tamsel::cli {

const std::vector<Value>* ParseResult::values_of(std::string_view id) const {
  for (const ArgValues& arg : args) {
    if (arg.id == id) return &arg.values;
  }
  return nullptr;
}

}  // namespace tamsel::cli
