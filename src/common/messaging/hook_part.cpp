#include "common/messaging/hook_part.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "common/perch/atomic_write.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// "row <id> <sent> <size> <session>" or "file <name> <sent> <size>
// <session>", and a line feed.
std::string record_of(const HookPart& part) {
  std::string text = part.message.row != 0 ? "row " + std::to_string(part.message.row)
                                           : "file " + part.message.file;
  return text + " " + std::to_string(part.sent) + " " + std::to_string(part.size) + " " +
         hook_part_session(part.session) + "\n";
}

// The words of a line, split at single blanks; an empty word breaks it.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    const std::size_t blank = line.find(' ', at);
    words.push_back(line.substr(at, blank == std::string_view::npos ? blank : blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  return words;
}

template <class Number>
std::optional<Number> number_of(std::string_view digits) {
  Number value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<HookPart> parse(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::vector<std::string_view> words = words_of(text);
  if (words.size() != 5) return std::nullopt;
  const std::string_view kind = words[0], key = words[1], session = words[4];
  auto sent = number_of<std::size_t>(words[2]);
  auto size = number_of<std::size_t>(words[3]);
  if (!sent || !size || *sent > *size || key.empty() || hook_part_session(session) != session) {
    return std::nullopt;
  }
  HookPart part{{}, *sent, *size, std::string(session)};
  if (kind == "row") {
    auto row = number_of<std::int64_t>(key);
    if (!row || *row <= 0) return std::nullopt;
    part.message.row = *row;
    return part;
  }
  if (kind == "file") {
    part.message.file = std::string(key);
    return part;
  }
  return std::nullopt;
}

}  // namespace

std::string hook_part_session(std::string_view session_id) {
  const bool plain =
      !session_id.empty() && session_id.size() <= 128 &&
      std::all_of(session_id.begin(), session_id.end(), [](char c) {
        return c == '.' || c == '_' || c == '-' || (c >= '0' && c <= '9') ||
               (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
  return plain ? std::string(session_id) : "-";
}

std::optional<HookPart> read_hook_part(const fs::path& perch) {
  auto text = read_regular_file(perch / kHookPartFile);
  if (!text) return std::nullopt;
  return parse(*text);
}

Result<void> keep_hook_part(const fs::path& perch, const HookPart& part) {
  const fs::path path = perch / kHookPartFile;
  const std::string record = record_of(part);
  auto kept = atomic_write_string(path, record);
  std::error_code ec;
  if (kept || fs::symlink_status(path, ec).type() != fs::file_type::directory) return kept;
  // A rename replaces a link or a FIFO, never a folder.
  if (auto moved = move_aside(path, "aside"); !moved) {
    return fail("cannot move aside the folder " + path.string() + ": " + moved.error().message());
  }
  return atomic_write_string(path, record);
}

void drop_hook_part(const fs::path& perch) {
  std::error_code ec;
  fs::remove(perch / kHookPartFile, ec);
}

}  // namespace tamsel
