/*
 * Reads the JSON record that Claude Code gives a hook on standard input, and writes the hook's
 * reply to standard output. read_hook_record runs nlohmann's SAX parser over the text with
 * MemberReader as handler. The parser checks the whole syntax, while the handler keeps only the
 * string values of the requested top-level keys. The handler stops the parse when the top level is
 * not an object, a requested key repeats, or a requested key holds a number, boolean, object or
 * array. hook_reply_line builds the compact reply, and write_stdout_line or write_stdout_text
 * sends it with a flush.
 */
#include "common/claude/hook_input.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

// Walks the parser's events once, without building a tree: it notes the
// top-level members named in `keys` and refuses a wrong kind or a repeat.
class MemberReader {
 public:
  // values_ and seen_ run parallel to keys_ by index. keys_ refers to the caller's list, so a
  // reader must not outlive the call that built it.
  explicit MemberReader(std::initializer_list<std::string_view> keys)
      : keys_(keys), values_(keys.size()), seen_(keys.size(), false) {}

  bool null() { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) { return scalar(Kind::Other, nullptr); }
  bool number_integer(std::int64_t) { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(std::uint64_t) { return scalar(Kind::Other, nullptr); }
  bool number_float(double, const std::string&) { return scalar(Kind::Other, nullptr); }
  bool string(std::string& v) { return scalar(Kind::String, &v); }
  bool binary(json::Json::binary_t&) { return scalar(Kind::Other, nullptr); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // current_ is cleared for every key at any depth, so a key nested deeper is never matched; in
    // {"x":{"cwd":5},"cwd":"/p"} only the outer "cwd" is read.
    current_ = -1;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_.begin()[i] != k) continue;
      // Only requested keys are refused when repeated; repeats of other names pass.
      if (seen_[i]) return false;  // a key the record reads, given twice
      seen_[i] = true;
      current_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const std::exception&) { return false; }

  bool top_is_object() const { return top_is_object_; }
  std::vector<std::optional<std::string>> take() { return std::move(values_); }

 private:
  enum class Kind { Null, String, Other };

  // A value in the place of a read key must be a string or null.
  bool scalar(Kind kind, std::string* text) {
    // A scalar with no open container is a bare top-level value such as 42, so the record cannot
    // be an object.
    if (depth_ == 0) return false;  // the whole text is no object
    // Values inside nested containers, or under keys that were not requested, pass without being
    // kept.
    if (depth_ != 1 || current_ < 0) return true;
    const auto slot = static_cast<std::size_t>(current_);
    current_ = -1;
    if (kind == Kind::Other) return false;
    // A null consumes the key and keeps its slot empty, but the key still counts as seen, so a
    // later repeat is refused.
    if (kind == Kind::String) values_[slot] = std::move(*text);
    return true;
  }

  // depth_ counts open containers; a top-level array is refused, while nested containers are
  // allowed except directly under a requested key.
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;
      top_is_object_ = true;
    } else if (depth_ == 1 && current_ >= 0) {
      return false;  // an object or array where a string belongs
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::initializer_list<std::string_view> keys_;
  std::vector<std::optional<std::string>> values_;
  std::vector<bool> seen_;
  int depth_ = 0;
  int current_ = -1;
  bool top_is_object_ = false;
};

}  // namespace

std::string read_hook_stdin() {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // An interrupted read is retried; any other error drops what was read and gives the empty
    // text, just as invalid UTF-8 does.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    break;
  }
  if (!utf8::is_valid(text)) return {};
  return text;
}

std::optional<std::vector<std::optional<std::string>>> read_hook_record(
    std::string_view input, std::initializer_list<std::string_view> keys) {
  if (input.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // no JSON white space
  MemberReader reader(keys);
  // Comments are not accepted, and strict parsing requires the input to hold one value with
  // nothing but white space after it.
  const bool ok = json::Json::sax_parse(input.begin(), input.end(), &reader,
                                        json::Json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
  if (!ok || !reader.top_is_object()) return std::nullopt;
  // The values come out in the order of `keys`, and keys that were absent stay empty.
  return reader.take();
}

std::optional<std::string> hook_string(std::string_view input, std::string_view key) {
  auto record = read_hook_record(input, {key});
  // An empty string is treated like an absent or null member.
  if (!record || !(*record)[0] || (*record)[0]->empty()) return std::nullopt;
  return std::move((*record)[0]);
}

std::string hook_reply_line(std::string_view event, std::string_view context) {
  // The JSON library escapes both texts, so event and context may hold quotes or line breaks.
  json::Json inner = json::Json::object();
  inner["hookEventName"] = std::string(event);
  inner["additionalContext"] = std::string(context);
  json::Json reply = json::Json::object();
  reply["hookSpecificOutput"] = std::move(inner);
  return json::dump_compact(reply);
}

bool write_stdout_text(std::string_view text) {
  // The flush runs even after a short write, and false comes back when either step failed.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

bool write_stdout_line(std::string_view text) {
  // Copying into one string sends the text and its LF in a single fwrite.
  std::string line(text);
  line += '\n';
  return write_stdout_text(line);
}

}  // namespace tamsel
