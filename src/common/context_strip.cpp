#include "common/context_strip.hpp"

#include <algorithm>

#include "common/json_strict.hpp"
#include "common/text_file.hpp"

namespace tamsel {
namespace {

constexpr std::string_view kMarkerPrefix = "<!-- vmr:source=";
constexpr std::size_t kMaxHeadLines = 10;

// The offset just past a head YAML block that counts, or npos.
std::size_t end_of_head(std::string_view text) {
  if (!text.starts_with("---\n")) return std::string_view::npos;
  const std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::string_view::npos;
  // The lines strictly between the opening line and the closing fence.
  const std::string_view body = text.substr(4, close - 4);
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (lines > kMaxHeadLines) return std::string_view::npos;
  return close + 5;
}

}  // namespace

std::string strip_route_marker(std::string_view text) {
  if (text.size() < 4) return std::string(text);
  std::size_t at = end_of_head(text);
  if (at == std::string_view::npos) at = 0;
  if (!text.substr(at).starts_with(kMarkerPrefix)) return std::string(text);
  const std::size_t line_end = text.find('\n', at);
  std::string out(text.substr(0, at));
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
  return json::to_i64(*member).value_or(kDefault);
}

}  // namespace tamsel
