/*
 * Keeps one record in the perch's kHookPartFile that names a message, by its row id or else by its
 * file name, together with a `sent` count. keep_hook_part writes the record through
 * atomic_write_string, read_hook_part parses it back, and drop_hook_part removes it. The record is
 * the single line "row <id> <sent>" or "file <name> <sent>", and any other text reads as no
 * record.
 */
#include "common/claude/hook_part.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "common/perch/atomic_write.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// "row <id> <sent>" or "file <name> <sent>", and a line feed.
std::string record_of(const HookPart& part) {
  // A nonzero row wins, and the file name is written only when row is 0. This matches parse, which
  // rejects a row id of 0 or below.
  std::string text = part.message.row != 0 ? "row " + std::to_string(part.message.row)
                                           : "file " + part.message.file;
  return text + " " + std::to_string(part.sent) + "\n";
}

// The whole string must be the number. For "12x", from_chars stops before the "x", so end falls
// short and nothing is returned; a value that overflows Number also gives nothing.
template <class Number>
std::optional<Number> number_of(std::string_view digits) {
  Number value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<HookPart> parse(std::string_view text) {
  // The closing line feed is required, so a record that is cut off before it reads as nothing.
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t first = text.find(' ');
  const std::size_t last = text.rfind(' ');
  // Two distinct spaces are needed. For "row 7 2", first is 3 and last is 5, which gives kind
  // "row", key "7" and sent 2.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const std::string_view kind = text.substr(0, first);
  const std::string_view key = text.substr(first + 1, last - first - 1);
  auto sent = number_of<std::size_t>(text.substr(last + 1));
  // A key holding a space, as in "file a b 3", is rejected here, because the key runs from the
  // first space to the last one.
  if (!sent || key.empty() || key.find(' ') != std::string_view::npos) return std::nullopt;
  if (kind == "row") {
    auto row = number_of<std::int64_t>(key);
    if (!row || *row <= 0) return std::nullopt;
    return HookPart{{*row, {}}, *sent};
  }
  if (kind == "file") return HookPart{{0, std::string(key)}, *sent};
  return std::nullopt;
}

}  // namespace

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
  // The first write's result stands unless it failed and a folder sits at the path. The error_code
  // overload keeps symlink_status from throwing; if the status lookup fails, the type is not a
  // directory, so the failure is returned.
  if (kept || fs::symlink_status(path, ec).type() != fs::file_type::directory) return kept;
  // A rename replaces a link or a FIFO, never a folder.
  if (auto moved = move_aside(path, "aside"); !moved) {
    return fail("cannot move aside the folder " + path.string() + ": " + moved.error().message());
  }
  // The second write's result is returned as it is, whether it succeeds or fails.
  return atomic_write_string(path, record);
}

void drop_hook_part(const fs::path& perch) {
  std::error_code ec;
  // The error_code overload means a missing file, or one that cannot be removed, is ignored.
  fs::remove(perch / kHookPartFile, ec);
}

}  // namespace tamsel
