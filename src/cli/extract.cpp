/*
 * Converts a ParseResult into the typed records in three steps. from_subcommand moves the chosen
 * subcommand out, read_variant picks the variant alternative whose info_of command equals that
 * subcommand's name, and read_record runs a Reader over that record's fields tuple in order. A
 * LiveCommands field recurses into the nested subcommand, so `live start` is read in two levels.
 * Values are moved out of the result as they are taken, so any one result can be read only once.
 */
#include "cli/extract.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "cli/record_fields.hpp"

namespace tamsel::cli {
namespace {

// A field read as a type its argument was not declared with: the tree and the
// records disagree, which no command line can cause.
[[noreturn]] void disagreement(std::string_view id) {
  std::fprintf(stderr, "internal error: field '%.*s' does not match its argument\n",
               static_cast<int>(id.size()), id.data());
  std::abort();
}

// Errors raised during extraction carry only a kind and a message; the last two members are left
// empty.
ParseError extraction_failure(ErrorKind kind, std::string message) {
  return ParseError{kind, std::move(message), {}, {}};
}

template <class M>
constexpr bool is_optional = false;
template <class V>
constexpr bool is_optional<std::optional<V>> = true;

// Moves the value out of the variant, leaving a moved-from entry behind. It aborts when the
// variant holds some alternative other than V.
template <class V>
V take(Value& value, std::string_view id) {
  V* held = std::get_if<V>(&value);
  if (held == nullptr) disagreement(id);
  return std::move(*held);
}

// Reads the fields of one record in declaration order; stops at the first failure.
class Reader {
 public:
  explicit Reader(ParseResult& result) : result_(result) {}

  std::optional<ParseError>& failure() { return failure_; }

  template <class R, class M>
  bool read(R& record, const Field<R, M>& f) {
    std::vector<Value>* values = values_of(f.id);
    M& out = record.*f.member;
    // A LiveCommands field ignores its own values and reads the subcommand of result_, which
    // consumes that subcommand.
    if constexpr (std::is_same_v<M, LiveCommands>) {
      auto live = live_commands_from_parse_result(result_);
      if (!live) return fail(std::move(live.error()));
      out = std::move(*live);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (values != nullptr) {
        for (Value& v : *values) out.push_back(take<std::string>(v, f.id));
      }
    } else if constexpr (is_optional<M>) {
      // An optional field takes only the first value and stays empty when there is none.
      if (values != nullptr && !values->empty()) {
        out = take<typename M::value_type>(values->front(), f.id);
      }
    } else {
      // Plain fields are required: an id with no entry and an id whose entry holds no values fail
      // the same way.
      if (values == nullptr || values->empty()) {
        return fail(extraction_failure(
            ErrorKind::MissingRequiredArgument,
            "the following required argument was not provided: " + std::string(f.id)));
      }
      out = take<M>(values->front(), f.id);
    }
    return true;
  }

 private:
  ParseResult& result_;
  std::optional<ParseError> failure_;

  // A linear search by id. The first matching ArgValues wins, and an id with no entry gives null.
  std::vector<Value>* values_of(std::string_view id) {
    for (ArgValues& arg : result_.args) {
      if (arg.id == id) return &arg.values;
    }
    return nullptr;
  }

  bool fail(ParseError error) {
    failure_ = std::move(error);
    return false;
  }
};

template <class R>
std::expected<R, ParseError> read_record(ParseResult& result) {
  R record{};
  Reader reader(result);
  // The && fold stops at the first field that fails, so every later field keeps its
  // value-initialised state.
  std::apply([&](const auto&... f) { static_cast<void>((reader.read(record, f) && ...)); },
             info_of<R>.fields);
  if (reader.failure()) return std::unexpected(std::move(*reader.failure()));
  return record;
}

// The variant alternative whose subcommand is `name`, read from `result`.
template <class Variant, std::size_t... I>
std::expected<Variant, ParseError> read_variant(std::string_view name, ParseResult& result,
                                                std::index_sequence<I...>) {
  std::optional<std::expected<Variant, ParseError>> out;
  const auto attempt = [&]<std::size_t K>() {
    using R = std::variant_alternative_t<K, Variant>;
    if (info_of<R>.command != name) return false;
    auto record = read_record<R>(result);
    if (record) {
      out.emplace(Variant(std::in_place_index<K>, std::move(*record)));
    } else {
      out.emplace(std::unexpected(std::move(record.error())));
    }
    return true;
  };
  (attempt.template operator()<I>() || ...);
  if (!out) {
    return std::unexpected(
        extraction_failure(ErrorKind::InvalidSubcommand,
                           "the subcommand '" + std::string(name) + "' wasn't recognized"));
  }
  return std::move(*out);
}

template <class Variant>
std::expected<Variant, ParseError> from_subcommand(ParseResult& result) {
  if (!result.subcommand) {
    return std::unexpected(extraction_failure(ErrorKind::MissingSubcommand,
                                              "a subcommand is required but one was not provided"));
  }
  // After this move result.subcommand is empty, so a second call on the same result fails with
  // MissingSubcommand. chosen keeps the nested result alive for the duration of the read.
  std::unique_ptr<ParseResult::Subcommand> chosen = std::move(result.subcommand);
  return read_variant<Variant>(chosen->name, chosen->result,
                               std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class Variant, std::size_t... I>
bool names_a_record(std::string_view name, std::index_sequence<I...>) {
  return ((info_of<std::variant_alternative_t<I, Variant>>.command == name) || ...);
}

}  // namespace

std::expected<Cli, ParseError> cli_from_parse_result(ParseResult& result) {
  // When there is no subcommand, or its name matches no Commands alternative, the result is an
  // empty Cli rather than an error.
  if (!result.subcommand ||
      !names_a_record<Commands>(result.subcommand->name,
                                std::make_index_sequence<std::variant_size_v<Commands>>{})) {
    return Cli{};
  }
  auto command = commands_from_parse_result(result);
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*command)};
}

std::expected<Commands, ParseError> commands_from_parse_result(ParseResult& result) {
  return from_subcommand<Commands>(result);
}

std::expected<LiveCommands, ParseError> live_commands_from_parse_result(ParseResult& result) {
  return from_subcommand<LiveCommands>(result);
}

}  // namespace tamsel::cli
