/*
 * Parses JSON text through the library's SAX interface into a Json tree, using a builder that
 * refuses a repeated key or lets the later one win. StrictBuilder keeps a stack of pointers to the
 * containers still open, plus a pointer to the member slot made by the last key, so each finished
 * value lands in its place. parse rejects a byte-order mark before running the builder. The to_*
 * helpers convert numbers with range checks, and the invalid_* and read_* functions build their
 * messages from describe's rendering of the value.
 */
#include "base/json_strict.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace tamsel::json {
namespace {

// Builds the value from the parser's events, the way the library's own tree
// builder does, but stops at the second sight of a key in one object.
class StrictBuilder {
 public:
  explicit StrictBuilder(RepeatedKeys repeated) : repeated_(repeated) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(std::int64_t v) { return put(v); }
  bool number_unsigned(std::uint64_t v) { return put(v); }
  bool number_float(double v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The member is inserted with a null value at once, so its place exists before its value
  // arrives. Under any mode but refuse, a repeated key clears the earlier value and the later one
  // wins. Example: {"a":1,"a":2} gives ``duplicate key `a` `` when refusing, otherwise {"a":2}.
  bool key(std::string& k) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.emplace(k, nullptr);
    if (!inserted) {
      if (repeated_ == RepeatedKeys::refuse) {
        error_ = fmt::format("duplicate key `{}`", k);
        return false;
      }
      it->second = nullptr;
    }
    // slot_ is used by the very next value placed, before this object gets another key.
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const std::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (const auto end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    error_ = what;
    // Returning false stops the parse; sax_parse then returns false, and parse reports error_.
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value: the root, the next array element, or the
  // member whose key came last.
  template <class V>
  Json* place(V&& v) {
    // With no container open the value is the root; strict parsing rejects any second top-level
    // value.
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(Json(std::forward<V>(v)));
      // This pointer sits on the stack only while the new element is open, and nothing is pushed
      // to this array until that element closes.
      return &top.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(Json container) {
    // The container is placed first and its place in the tree is pushed, so its members go into
    // the tree and not into `container`.
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  RepeatedKeys repeated_;
  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> parse(std::string_view text, RepeatedKeys repeated) {
  // The library would skip a byte-order mark; a stored record never has one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("byte-order mark at the start of the text");
  }
  StrictBuilder builder(repeated);
  // With strict set, anything but whitespace after the first value fails the parse; comments are
  // not allowed.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                  /*strict=*/true,
                                  /*ignore_comments=*/false);
  // An empty error_ means the stop came without parse_error being called, so a general text is
  // used.
  if (!ok) return fail(builder.error().empty() ? "malformed JSON" : builder.error());
  return builder.take();
}

std::string dump_compact(const Json& value) {
  // An indent of -1 gives one line with no added spaces; error_handler_t::replace writes invalid
  // UTF-8 in strings as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::uint64_t> to_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A non-negative integer may still arrive as signed (such as "-0").
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> to_u32(const Json& v) {
  const auto u = to_u64(v);
  // Example: 4294967296 is above the u32 maximum of 4294967295 and gives nothing.
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::optional<std::int64_t> to_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum cannot be represented and gives nothing.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", v.get<double>());
      // Example: 3.0 formats as `3` and becomes `3.0`. A text with a point, an exponent or an `n`
      // (as in inf or nan) is kept as it is.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      // The string is shown in its JSON form, quoted and escaped.
      return fmt::format("string {}", dump_compact(v));
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

Error invalid_type(const Json& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

namespace {

Error invalid_value(const Json& got, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(got), expected)};
}

}  // namespace

Error invalid_length(std::size_t got, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", got, expected)};
}

Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& v) {
  // null reads as an empty optional; any other non-string value is a type error.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>{v.get<std::string>()};
}

Result<std::uint32_t> read_u32(const Json& v) {
  if (const auto u = to_u32(v)) return *u;
  // Example: -1 and 4294967296 are integers out of range and give an invalid value error; "7" and
  // 7.0 are not integers and give an invalid type error.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return std::unexpected(invalid_value(v, "u32"));
  }
  return std::unexpected(invalid_type(v, "u32"));
}

}  // namespace tamsel::json
