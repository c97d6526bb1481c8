/*
 * Removes the route-marker line from context text, and reads a context file with that line
 * removed. It also reads route_guard_window_secs from .planning/config.json, relative to the
 * current folder, and falls back to 60 seconds.
 */
#include "common/context/context_strip.hpp"

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "common/context/precedence_marker.hpp"
#include "base/text_file.hpp"

namespace tamsel {

std::string strip_route_marker(std::string_view text) {
  const std::size_t at = marker_position(text);
  // Only a line that begins with kMarkerPrefix at marker_position is removed; any other text comes
  // back as an unchanged copy.
  if (!text.substr(at).starts_with(kMarkerPrefix)) return std::string(text);
  const std::size_t line_end = text.find('\n', at);
  std::string out(text.substr(0, at));
  // A marker on the last line with no line feed is dropped to the end of the text.
  if (line_end != std::string_view::npos) out.append(text.substr(line_end + 1));
  return out;
}

std::expected<std::string, std::error_code> read_context_body_stripped(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return strip_route_marker(*text);
}

std::int64_t read_route_guard_window_secs() {
  constexpr std::int64_t kDefault = 60;
  auto text = read_text_file(".planning/config.json");
  if (!text) return kDefault;
  // Another tool's file, read as plain JSON: a key given twice takes its later value.
  auto doc = json::parse(*text, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return kDefault;
  const auto member = doc->find("route_guard_window_secs");
  if (member == doc->end()) return kDefault;
  // A key that is present but for which to_i64 gives nothing also falls back to 60.
  return json::to_i64(*member).value_or(kDefault);
}

}  // namespace tamsel
