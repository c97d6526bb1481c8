/*
 * Writes and reads the one-line JSON rows of a session log, and checks trigger names against the
 * fixed list in kTriggers.
 */
#include "common/session_log.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tamsel {

namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kTriggers = {"boot", "pulse", "commune", "signoff"};

// Copies the member only when it is present and a string; a missing or non-string member makes the
// row invalid.
bool string_member(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  ordered_json row = ordered_json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  // The row is compact, keys stay in insertion order and non-ASCII is kept as is. Invalid UTF-8 is
  // replaced rather than thrown on.
  return row.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A final line without a line feed is still read.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    // Parsing without exceptions yields a discarded value on bad JSON; it is not an object, so the
    // line is skipped. A trailing \r is JSON white space and still parses.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    SessionEntry entry;
    // All three members must be strings; extra members are ignored.
    if (string_member(value, "ts", entry.ts) &&
        string_member(value, "session_uuid", entry.session_uuid) &&
        string_member(value, "trigger", entry.trigger)) {
      rows.push_back(std::move(entry));
    }
  }
  return rows;
}

// Exact, case-sensitive comparison against the four names.
bool validate_trigger(std::string_view trigger) {
  for (std::string_view t : kTriggers) {
    if (trigger == t) return true;
  }
  return false;
}

}  // namespace tamsel
