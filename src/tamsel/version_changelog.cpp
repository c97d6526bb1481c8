/*
 * Parses changelog text into releases by scanning string_views. parse_changelog splits the text
 * into lines, asks parse_h2 whether each line is a release heading, and gathers the lines between
 * headings into the previous entry's body; parse_h2 relies on parse_semver_tuple and a fixed date
 * shape. sections_between then filters the parsed entries by version.
 */
#include "tamsel/version_changelog.hpp"

#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// " - DDDD-DD-DD"
bool is_date_suffix(std::string_view text) {
  // Each 'D' must be an ASCII digit and every other character must match, so ten date characters
  // follow " - ".
  constexpr std::string_view kShape = " - DDDD-DD-DD";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'D' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

// A final '\n' adds no empty line, so "a\nb\n" gives two lines; a '\r' is stripped only before a
// '\n', so a last line with no newline keeps it; empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

bool is_plain_semver(std::string_view text) {
  std::size_t parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_digit(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::optional<Version> parse_semver_tuple(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  return parse_version(text);
}

std::optional<std::pair<Version, std::string>> parse_h2(std::string_view line) {
  line = utf8::trim_end(without_bom(line));
  constexpr std::string_view kOpen = "## [";
  if (!line.starts_with(kOpen)) return std::nullopt;
  line.remove_prefix(kOpen.size());
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::optional<Version> version = parse_semver_tuple(line.substr(0, close));
  std::string_view rest = line.substr(close + 1);
  if (!version || !is_date_suffix(rest)) return std::nullopt;
  // rest is " - DDDD-DD-DD" here, so dropping its first three characters leaves the ten date
  // characters.
  return std::pair{*version, std::string(rest.substr(3))};
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(without_bom(text));
  std::vector<ChangelogEntry> entries;
  std::optional<std::size_t> body_start;
  // Joins the lines from body_start up to end, exclusive, into the newest entry; blank lines
  // before the next heading stay in the body, so a body may end in '\n'.
  auto close_body = [&](std::size_t end) {
    if (!body_start) return;
    std::string& body = entries.back().body;
    for (std::size_t i = *body_start; i < end; ++i) {
      if (i > *body_start) body += '\n';
      body += lines[i];
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto heading = parse_h2(lines[i]);
    if (!heading) continue;
    close_body(i);
    entries.push_back({heading->first, std::move(heading->second), {}, i + 1});
    body_start = i + 1;
  }
  close_body(lines.size());
  return entries;
}

std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const Version& low, const Version& high) {
  std::vector<std::reference_wrapper<const ChangelogEntry>> between;
  for (const ChangelogEntry& entry : entries) {
    // Open below and closed above: with low 1.0.0 and high 1.2.0, entries 1.1.0 and 1.2.0 are kept
    // and 1.0.0 is not.
    if (entry.version > low && entry.version <= high) between.push_back(std::cref(entry));
  }
  return between;
}

}  // namespace tamsel
