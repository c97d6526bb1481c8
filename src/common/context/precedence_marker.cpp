/*
 * Reads and writes the precedence marker line at the one place a slice may hold it: byte 0, or
 * just past a head YAML block of at most 10 lines. `marker_position` finds that place.
 * `parse_precedence_marker` checks the prefix there and splits the line into tokens.
 * `prepend_precedence_marker_at` swaps any line at that place beginning with the prefix for a
 * fresh marker, copying the head block and everything after verbatim.
 */
#include "common/context/precedence_marker.hpp"

#include <algorithm>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

// A head block body of 11 lines or more is not treated as a head block, so the marker place falls
// back to 0.
constexpr std::size_t kMaxHeadLines = 10;

// The tokens of `text` split at runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = utf8::decode_at(text, pos);
    // A byte that does not decode counts as non-white, so it stays inside the current token.
    const bool white = step.valid && utf8::is_white_space(step.code_point);
    if (white && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// The line that starts at `at`, without its newline.
std::string_view line_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  return rest.substr(0, rest.find('\n'));
}

}  // namespace

std::size_t marker_position(std::string_view text) {
  if (!text.starts_with("---\n")) return 0;
  // The search starts past the opener, so the opener's own line feed is not read as the start of
  // the closing line.
  const std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return 0;
  const std::string_view body = text.substr(4, close - 4);
  // Lines are counted as line feeds plus one. E.g. "---\na: 1\n---\nrest" has a one-line body,
  // close is 8, and the place is 13, where "rest" starts.
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  return lines > kMaxHeadLines ? 0 : close + 5;
}

std::optional<PrecedenceMarker> parse_marker_line(std::string_view line) {
  constexpr std::string_view kOpen = "<!-- ";
  // The length test keeps the opener and closer from overlapping; e.g. "<!-- -->" (8 bytes,
  // needing 9) is rejected.
  constexpr std::string_view kClose = " -->";
  if (line.size() < kOpen.size() + kClose.size() || !line.starts_with(kOpen) ||
      !line.ends_with(kClose)) {
    return std::nullopt;
  }
  const std::string_view inner =
      line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  std::optional<std::string_view> source;
  std::optional<std::string_view> routed_at;
  for (const std::string_view token : split_white(inner)) {
    if (token.starts_with("vmr:source=")) {
      // The 11 skips "vmr:source="; a later token of the same kind overwrites this one.
      source = token.substr(11);
    } else if (token.starts_with("vmr:routed_at=")) {
      routed_at = token.substr(14);
    }
  }
  if (!source || !routed_at) return std::nullopt;
  return PrecedenceMarker{std::string(*source), std::string(*routed_at)};
}

std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view text) {
  const std::size_t at = marker_position(text);
  // Only the marker place is looked at, so a marker-like line deeper in the slice never counts.
  if (!text.substr(at).starts_with(kMarkerPrefix)) return std::nullopt;
  return parse_marker_line(line_at(text, at));
}

std::string prepend_precedence_marker_at(std::string_view text, std::string_view source,
                                         std::int64_t epoch) {
  const std::size_t at = marker_position(text);
  std::string_view rest = text.substr(at);
  if (rest.starts_with(kMarkerPrefix)) {
    const std::size_t newline = rest.find('\n');
    // When the old marker has no line feed it is the whole rest, and nothing of it survives.
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  std::string out(text.substr(0, at));
  out.append(kMarkerPrefix);
  out.append(source);
  out.append(" vmr:routed_at=");
  out.append(format_iso_utc(epoch));
  out.append(" -->\n");
  out.append(rest);
  return out;
}

std::string prepend_precedence_marker(std::string_view text, std::string_view source) {
  return prepend_precedence_marker_at(text, source, now_epoch());
}

}  // namespace tamsel
