#pragma once
// What the parser hands to the record extraction: for each argument of the
// command, its values (defaults applied, an absent switch holding false), and
// the chosen subcommand with its own result. Plain data, so tests can build
// one by hand.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsel::cli {

// One value, of the type the tree declares for its argument.
using Value = std::variant<std::string, std::filesystem::path, bool, std::uint64_t, std::uint32_t>;

struct ArgValues {
  std::string id;
  std::vector<Value> values;  // empty: the argument was not given and has no default
};

struct ParseResult {
  struct Subcommand;

  std::vector<ArgValues> args;
  std::unique_ptr<Subcommand> subcommand;  // null: none was chosen

  // The values of `id`; null when the result holds no such argument.
  const std::vector<Value>* values_of(std::string_view id) const;
};

struct ParseResult::Subcommand {
  std::string name;  // the subcommand's own name, also when an alias chose it
  ParseResult result;
};

}  // namespace tamsel::cli
