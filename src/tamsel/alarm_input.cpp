/*
 * Turns the parts of an alarm request into a message body and a due time in seconds. resolve_body
 * takes the body from the command-line words when they hold more than blanks, else from the
 * message file, else from stdin through the given reader, and prefixes each failure with the
 * NEW-ALARM-INVALID marker. parse_time_spec accepts an offset from `now` (+Nm, +Nh, +NhMm), an RFC
 * 3339 instant, or a local date-time with exactly one instant.
 */
#include "tamsel/alarm_input.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/local_time.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kInvalid = "NEW-ALARM-INVALID: ";

// Removes every trailing CR and LF, so "hi\r\n\n" becomes "hi"; trailing spaces stay.
std::string_view without_trailing_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// An optional single sign, then ASCII digits, within int64.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  // The digit check above already rejects "", "+", "-" and "1x"; from_chars still fails past
  // int64, so "9223372036854775808" gives nothing. "+42" is parsed as "42".
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// `r` is the spec without its leading '+'. "1h30m": hours 1, tail "30m", minutes 30, due now+5400;
// "2h" leaves minutes 0; "45m" has no 'h' and gives now+2700.
std::expected<std::int64_t, std::string> relative_time_spec(std::string_view r, std::int64_t now) {
  const std::string out_of_range = fmt::format("time spec '+{}' is out of range", r);
  std::int64_t hours = 0;
  std::string_view minutes_text;
  if (std::size_t h = r.find('h'); h != std::string_view::npos) {
    std::optional<std::int64_t> parsed = parse_integer(r.substr(0, h));
    if (!parsed) return std::unexpected(fmt::format("invalid hours in '{}'", r));
    hours = *parsed;
    std::string_view tail = r.substr(h + 1);
    // After the 'h' only nothing or an m-suffixed count may follow, so "1h30" is refused.
    if (!tail.empty() && !tail.ends_with('m')) {
      return std::unexpected(
          fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", r));
    }
    minutes_text = tail;
  } else {
    if (!r.ends_with('m')) {
      return std::unexpected(
          fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", r));
    }
    minutes_text = r;
  }
  std::int64_t minutes = 0;
  if (!minutes_text.empty()) {
    // Drops the 'm'; a bare "m" or "1hm" leaves nothing to parse and is reported as invalid
    // minutes.
    minutes_text.remove_suffix(1);
    std::optional<std::int64_t> parsed = parse_integer(minutes_text);
    if (!parsed) return std::unexpected(fmt::format("invalid minutes in '{}'", r));
    minutes = *parsed;
  }
  std::int64_t hour_seconds, minute_seconds, offset, due;
  // Each step is checked, so a count such as "+9999999999999999h" is reported out of range rather
  // than wrapping.
  if (__builtin_mul_overflow(hours, 3600, &hour_seconds) ||
      __builtin_mul_overflow(minutes, 60, &minute_seconds) ||
      __builtin_add_overflow(hour_seconds, minute_seconds, &offset) ||
      __builtin_add_overflow(now, offset, &due)) {
    return std::unexpected(out_of_range);
  }
  return due;
}

}  // namespace

// Reads to end of file in 64 KiB pieces, resuming after EINTR; empty input gives an empty string,
// and input that is not valid UTF-8 fails with illegal_byte_sequence.
std::expected<std::string, std::error_code> read_stdin_text() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file,
    const StdinReader& read_stdin) {
  std::string joined = join_words(words);
  // The joined words are returned as they are; trimming only decides whether they count.
  if (!utf8::trim(joined).empty()) return joined;

  // A given file is used even when it is empty or unreadable: it then fails rather than falling
  // back to stdin.
  if (message_file) {
    auto text = read_text_file(*message_file);
    if (!text) {
      return std::unexpected(fmt::format("{}cannot read message file {}: {}", kInvalid,
                                         message_file->string(), text.error().message()));
    }
    std::string_view body = without_trailing_line_ends(*text);
    if (body.empty()) {
      return std::unexpected(
          fmt::format("{}message file {} is empty", kInvalid, message_file->string()));
    }
    return std::string(body);
  }

  auto text = read_stdin();
  if (!text) {
    return std::unexpected(fmt::format("{}stdin read failed: {}", kInvalid, text.error().message()));
  }
  std::string_view body = without_trailing_line_ends(*text);
  if (body.empty()) {
    return std::unexpected(fmt::format(
        "{}no message body. Provide positional args, --message-file <path>, or pipe on stdin.",
        kInvalid));
  }
  return std::string(body);
}

bool is_msys_mangled(std::string_view text) {
  std::string_view trimmed = utf8::trim(text);
  std::string_view s = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  if (trimmed.empty() || s.size() < 3) return false;
  // A drive letter, colon and slash, as in "C:/..."; the marker search below ignores case, but the
  // first prefix test does not.
  if (is_ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
    std::string_view rest = s.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    const std::string lower = ascii_lower(rest);
    for (std::string_view mark : {"wbt-", "/vmr:", "/claude"}) {
      if (lower.find(mark) != std::string::npos) return true;
    }
    return false;
  }
  // Otherwise only text that starts with one of these Unix-style prefixes counts, as in
  // "/usr/bin".
  return starts_with_any(s, {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"});
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec, std::int64_t now) {
  // A leading '+' always means a relative spec, so a malformed "+..." never falls through to the
  // absolute formats.
  if (spec.starts_with('+')) return relative_time_spec(spec.substr(1), now);
  if (std::optional<std::int64_t> instant = parse_rfc3339(spec)) return *instant;
  if (std::optional<std::int64_t> wall = parse_naive_date_time(spec)) {
    std::vector<std::int64_t> instants = local_instants(*wall);
    // Only a local time with exactly one matching instant is accepted; none or several both give
    // the error below.
    if (instants.size() == 1) return instants.front();
    return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
  }
  return std::unexpected(fmt::format(
      "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
      "+2h, +1h30m)",
      spec));
}

}  // namespace tamsel
