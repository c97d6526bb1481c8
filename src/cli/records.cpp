/*
 * Renders command records as text by walking a per-record field table. record_text takes the
 * variant name and the `(id, member)` pairs from `info_of<R>`, and value_text formats each member
 * according to its type. value_text recurses into optionals, vectors and nested live commands. The
 * public describe overloads hand the active alternative of a variant to record_text through
 * std::visit.
 */
#include "cli/records.hpp"

#include <fmt/format.h>

#include "cli/record_fields.hpp"

namespace tamsel::cli {
namespace {

template <class M>
std::string value_text(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return fmt::format("\"{}\"", value);
  } else if constexpr (std::is_same_v<M, std::filesystem::path>) {
    return fmt::format("\"{}\"", value.string());
  } else if constexpr (std::is_same_v<M, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<M, LiveCommands>) {
    // A Live record's field goes back through describe, so the nested live record renders inside
    // its parent's braces.
    return describe(value);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    std::string out = "[";
    // The separator is added only once `out` holds more than the opening bracket. For example,
    // {"a", "b"} yields ["a", "b"], and an empty vector yields [].
    for (const auto& item : value) out += (out.size() > 1 ? ", " : "") + value_text(item);
    return out + "]";
  } else if constexpr (requires { value.has_value(); }) {
    // An empty optional reads none. A filled one is formatted as its contained type, so an
    // optional<uint64_t> holding 30 gives 30.
    return value ? value_text(*value) : "none";
  } else {
    return std::to_string(value);
  }
}

template <class R>
std::string record_text(const R& record) {
  constexpr auto table = info_of<R>;
  std::string out(table.variant);
  std::string fields;
  std::apply(
      [&](const auto&... f) {
        ((fields +=
          (fields.empty() ? "" : ", ") + std::string(f.id) + ": " + value_text(record.*f.member)),
         ...);
      },
      table.fields);
  // A record with no fields, such as Whoami, renders as its variant name alone, with no braces.
  if (!fields.empty()) out += " { " + fields + " }";
  return out;
}

}  // namespace

std::string describe(const Cli& cli) {
  return "Cli { command: " + (cli.command ? describe(*cli.command) : std::string("none")) + " }";
}

std::string describe(const Commands& command) {
  return std::visit([](const auto& record) { return record_text(record); }, command);
}

std::string describe(const LiveCommands& command) {
  return std::visit([](const auto& record) { return record_text(record); }, command);
}

}  // namespace tamsel::cli
