/*
 * Reads the client's printed output in up to three tries: as one whole JSON document, as JSON
 * lines, and as plain text. Each public function first trims the output and tries the whole
 * document. It falls back to json_lines only when that try does not give what it looks for.
 * parse_loose and string_member turn a parse failure, or a value of the wrong type, into a missing
 * value rather than an exception.
 */
#include "live/wrapper/response.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "common/context/echo_trigger.hpp"

namespace tamsel::wrapper {

namespace {

using json::Json;

// The client's output is read as plain JSON: a key given twice keeps its
// later value.
std::optional<Json> parse_loose(std::string_view text) {
  auto doc = json::parse(text, json::RepeatedKeys::last_wins);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

const std::string* string_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  const auto found = doc.find(key);
  if (found == doc.end() || !found->is_string()) return nullptr;
  // The pointer refers into `doc`, so it is valid only while that document lives and is unchanged.
  return &found->get_ref<const std::string&>();
}

// The trimmed lines of `text` that are JSON values, in order.
std::vector<Json> json_lines(std::string_view text) {
  std::vector<Json> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a line feed is still taken; a line that does not parse as JSON is
    // skipped rather than treated as an error.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = utf8::trim(line);
    if (line.empty()) continue;
    if (auto doc = parse_loose(line)) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace

std::string extract_response_text(std::string_view output) {
  const std::string_view trimmed = utf8::trim(output);
  if (trimmed.empty()) return {};
  // A whole document without a string "result" falls through to the line pass, which for one-line
  // output sees the same document again. For example, {"result":5} yields no assistant text and no
  // string result, so the trimmed output itself comes back.
  if (auto whole = parse_loose(trimmed)) {
    if (const std::string* result = string_member(*whole, "result")) return *result;
  }
  const std::vector<Json> lines = json_lines(trimmed);
  if (lines.empty()) return std::string(trimmed);
  std::vector<std::string> texts;
  std::optional<std::string> result;
  for (const Json& line : lines) {
    const std::string* type = string_member(line, "type");
    if (type && *type == "assistant") {
      const Json* content = line.contains("message") && line["message"].is_object() &&
                                    line["message"].contains("content")
                                ? &line["message"]["content"]
                                : nullptr;
      if (content && content->is_array()) {
        for (const Json& item : *content) {
          const std::string* kind = string_member(item, "type");
          const std::string* text = string_member(item, "text");
          if (kind && *kind == "text" && text) texts.push_back(*text);
        }
      }
    }
    if (const std::string* r = string_member(line, "result")) result = *r;
  }
  // Assistant text wins over any result: lines with the texts "a" and "b" and a closing result
  // "ab" give "a\nb".
  if (!texts.empty()) {
    std::string joined = texts.front();
    for (std::size_t i = 1; i < texts.size(); ++i) joined.append("\n").append(texts[i]);
    return joined;
  }
  if (result) return *result;
  return std::string(trimmed);
}

std::optional<std::string> extract_session_id(std::string_view output) {
  const std::string_view trimmed = utf8::trim(output);
  if (trimmed.empty()) return std::nullopt;
  std::optional<std::string> id;
  if (auto whole = parse_loose(trimmed)) {
    if (const std::string* s = string_member(*whole, "session_id")) id = *s;
  } else {
    for (const Json& line : json_lines(trimmed)) {
      if (const std::string* s = string_member(line, "session_id")) id = *s;
    }
  }
  // When the whole output parses, its lines are never scanned. On the lines, the last session_id
  // found wins even before the shape check, so a badly shaped last id gives none rather than an
  // earlier good one.
  if (!id || !is_claude_uuid_shape(*id)) return std::nullopt;
  return id;
}

bool reports_an_error(std::string_view output) {
  const std::string_view trimmed = utf8::trim(output);
  auto failed = [](const Json& doc) {
    if (!doc.is_object()) return false;
    const auto found = doc.find("is_error");
    return found != doc.end() && found->is_boolean() && found->get<bool>();
  };
  // A document that parses decides alone. Otherwise one line with a boolean true "is_error" is
  // enough. A string "true", or output with no JSON at all, counts as no error.
  if (auto whole = parse_loose(trimmed)) return failed(*whole);
  for (const Json& line : json_lines(trimmed)) {
    if (failed(line)) return true;
  }
  return false;
}

}  // namespace tamsel::wrapper
