/*
 * Builds a Stamp from git queries run in a folder and renders it three ways. stamp_in_dir runs its
 * git queries, each bounded at 500 ms, for the top level, HEAD, branch and subject. When no top
 * level is found it falls back to the folder's own name as the project. A missing head sha
 * triggers a single warning per process through g_warned. for_each_field fixes the field order
 * shared by event_attrs and yaml_frontmatter, while commit_trailers keeps its own order and scope
 * rule. The commit-count helpers pass git only strings that look like hex revisions, and parse its
 * counts strictly.
 */
#include "common/tracked/stamp.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/env.hpp"
#include "common/messaging/event.hpp"
#include "common/tracked/git.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

// exchange returns the old value, so only the first caller in any thread prints the warning.
std::atomic<bool> g_warned{false};

// The text up to the first line feed, without a carriage return right before
// it; the whole text when there is none.
std::string_view first_line(std::string_view text) {
  // For example, "a\r\nb" gives "a". A text with no line feed is returned whole, even if it ends
  // in "\r".
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// `text` without White_Space characters at its end; leading ones stay.
std::string_view trim_end(std::string_view text) {
  // `end` moves past each character that is not white space, and invalid bytes count as such, so
  // they are kept. For example, "ab \t" gives "ab".
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    utf8::Decoded d = utf8::decode_at(text, pos);
    pos += d.length;
    if (!d.valid || !utf8::is_white_space(d.code_point)) end = pos;
  }
  return text.substr(0, end);
}

// Keeping one line means a value cannot add extra trailer lines. For example, "main\nX: y" gives
// "main".
std::string trailer_value(std::string_view text) { return std::string(trim_end(first_line(text))); }

std::string yaml_quote_value(std::string_view value) {
  if (value.empty()) return {};
  // Only a colon, a hash, a double quote or an edge space forces quoting. Inside quotes only
  // backslash and the quote are escaped, so "a:b" becomes "\"a:b\"".
  bool quote = value.find_first_of(":#\"") != std::string_view::npos || value.front() == ' ' ||
               value.back() == ' ';
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The last component of a path written with slashes or backslashes, trailing
// separators and "." components ignored; nothing for ".", a root, a drive or
// a path that ends in "..".
std::optional<std::string> path_file_name(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running to i == size closes the final component. Empty and "." parts are dropped, so
  // "C:\\repo\\" gives "repo".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view last = parts.back();
  // A sole two-character part ending in ":" is taken as a drive, so "C:" or "C:\\" give nothing.
  if (parts.size() == 1 && last.size() == 2 && last[1] == ':') return std::nullopt;
  if (!utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // One leading plus is accepted, so "+12" gives 12. A minus, spaces or an empty text give
  // nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This holds exactly when value*10+digit stays within range, so a count above
    // 18446744073709551615 gives nothing instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_revision(std::string_view sha) {
  // This accepts 4 to 64 hex characters. Nothing else, such as an option or a range, reaches
  // rev-list.
  if (sha.size() < 4 || sha.size() > 64) return false;
  for (char c : sha) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The stamp's fields by their lower-case names, in order, the absent ones left out.
template <class Fn>
void for_each_field(const Stamp& s, Fn&& fn) {
  fn("machine", s.machine);
  fn("project", s.project);
  if (s.branch) fn("branch", *s.branch);
  if (s.head_sha) fn("head_sha", *s.head_sha);
  if (s.head_subject) fn("head_subject", *s.head_subject);
}

std::filesystem::path current_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Stamp& s) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : std::string("None");
  };
  return out << "Stamp { machine: \"" << s.machine << "\", project: \"" << s.project
             << "\", branch: " << opt(s.branch) << ", head_sha: " << opt(s.head_sha)
             << ", head_subject: " << opt(s.head_subject) << " }";
}

std::string hostname() {
  if (auto name = usable_env("COMPUTERNAME")) return std::string(*name);
  // The buffer starts zeroed and one byte is kept out of the call, so the name stays terminated
  // even when it is cut.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) == 0) {
    // A name that is empty after lossy decoding and trimming falls through to "unknown".
    std::string name(utf8::trim(utf8::to_valid_lossy(buffer)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

std::string cap_subject_72(std::string_view text) {
  std::string_view line = utf8::trim(first_line(text));
  size_t pos = 0;
  size_t count = 0;
  // This counts scalars, not bytes. An 80-scalar line keeps 72 of them plus the ellipsis, and a
  // line of exactly 72 ends with pos at the size and comes back whole.
  while (pos < line.size() && count < 72) {
    pos += utf8::decode_at(line, pos).length;
    ++count;
  }
  if (pos == line.size()) return std::string(line);
  return std::string(line.substr(0, pos)) + "\u2026";
}

Stamp stamp_in_dir(const std::filesystem::path& dir) {
  Stamp s;
  s.machine = hostname();
  std::optional<std::string> project;
  if (auto top = git_output_500ms(dir, {"rev-parse", "--show-toplevel"})) {
    project = path_file_name(*top);
  }
  // Outside a repository the folder's own last component is used, and a folder like "." or "/"
  // ends up as "unknown".
  if (!project) project = path_file_name(dir.string());
  s.project = project.value_or("unknown");
  // The queries run separately and each can fail or time out alone, so any mix of these three
  // fields can be absent.
  s.head_sha = git_output_500ms(dir, {"rev-parse", "HEAD"});
  s.branch = git_output_500ms(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (auto subject = git_output_500ms(dir, {"log", "-1", "--pretty=%s"})) {
    s.head_subject = cap_subject_72(*subject);
  }
  // Only a missing head sha decides the warning; a missing branch or subject alone does not print
  // it.
  if (!s.head_sha && !g_warned.exchange(true)) {
    std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n",
               stderr);
  }
  return s;
}

Stamp stamp() { return stamp_in_dir(current_dir()); }

std::string event_attrs(const Stamp& s) {
  std::string out;
  for_each_field(s, [&out](std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += event_attr_escape(value);
    out += '"';
  });
  return out;
}

std::string commit_trailers(const Stamp& s, TrailerScope scope) {
  std::string out = "Machine: " + trailer_value(s.machine);
  // The project trailer is written only for Agent scope; Project scope leaves it out.
  if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(s.project);
  if (s.branch) out += "\nBranch: " + trailer_value(*s.branch);
  if (s.head_sha) out += "\nHead-SHA: " + trailer_value(*s.head_sha);
  if (s.head_subject) out += "\nHead-Subject: " + trailer_value(*s.head_subject);
  return out;
}

std::string yaml_frontmatter(const Stamp& s) {
  std::string out = "---\n";
  for_each_field(s, [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += yaml_quote_value(value);
    out += '\n';
  });
  out += "---\n";
  return out;
}

std::string head_branch_or_empty(const std::filesystem::path& dir) {
  // With -q, a detached head makes symbolic-ref fail quietly, and that failure becomes "".
  return git_output(dir, {"symbolic-ref", "--short", "-q", "HEAD"}, std::nullopt).value_or("");
}

std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir,
                                              std::string_view sha) {
  if (!is_revision(sha)) return std::nullopt;
  // --end-of-options keeps git from reading the range as an option.
  return parse_count(git_output_500ms(
      dir, {"rev-list", "--count", "--end-of-options", std::string(sha) + "..HEAD"}));
}

std::optional<std::uint64_t> commits_since(std::string_view sha) {
  return commits_since_in(current_dir(), sha);
}

std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir) {
  // Without an upstream the query fails and the result is nothing.
  return parse_count(git_output_500ms(dir, {"rev-list", "--count", "HEAD..@{upstream}"}));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir()); }

}  // namespace tamsel
