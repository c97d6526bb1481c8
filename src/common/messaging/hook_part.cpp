#include "common/messaging/hook_part.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "common/perch/atomic_write.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// How long a restart waits for a hook that is handing out a part meanwhile.
constexpr std::chrono::milliseconds kRestartPatience{2000};

// A file name as one word: every byte but [A-Za-z0-9._-] as %XX, so that a
// blank, a line feed or any other byte a name may hold reads back as it was.
bool plain_byte(char c) {
  return c == '.' || c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

std::string word_of(std::string_view name) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string word;
  for (char c : name) {
    if (plain_byte(c)) {
      word += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    word += '%';
    word += kHex[byte >> 4];
    word += kHex[byte & 0xF];
  }
  return word;
}

std::optional<std::string> name_of(std::string_view word) {
  std::string name;
  for (std::size_t at = 0; at < word.size(); ++at) {
    if (word[at] != '%') {
      name += word[at];
      continue;
    }
    unsigned byte = 0;
    const char* digits = word.data() + at + 1;
    if (at + 2 >= word.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
    if (ec != std::errc{} || end != digits + 2) return std::nullopt;
    name += static_cast<char>(byte);
    at += 2;
  }
  return name;
}

constexpr std::string_view kOthersNext = "others";
constexpr std::string_view kPartNext = "part";

// "row <id> <sent> <size> <session> <next>" or "file <name> <sent> <size>
// <session> <next>", then the words of what else it knows ("digest=<16 hex
// digits>", "parts=<shown>/<count>", "asked", "whole"), and a line feed;
// <next> is "others" or "part". A record of five words, as written before
// the turns, goes on with a part; one of six, as written before the rest,
// knows its message by its key and length alone. Words a record does not
// know are passed over, so that a later build's record reads here too.
std::string record_of(const HookPart& part) {
  std::string text = part.message.row != 0 ? "row " + std::to_string(part.message.row)
                                           : "file " + word_of(part.message.file);
  text += " " + std::to_string(part.sent) + " " + std::to_string(part.size) + " " +
          hook_part_session(part.session) + " " +
          std::string(part.others_next ? kOthersNext : kPartNext);
  if (part.digest) text += fmt::format(" digest={:016x}", *part.digest);
  text += " parts=" + std::to_string(part.shown) + "/" + std::to_string(part.count);
  if (part.asked) text += " asked";
  if (part.whole) text += " whole";
  return text + "\n";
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
std::optional<Number> number_of(std::string_view digits, int base = 10) {
  Number value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<WaitingKey> key_of(std::string_view kind, std::string_view word) {
  if (kind == "row") {
    auto row = number_of<std::int64_t>(word);
    if (!row || *row <= 0) return std::nullopt;
    return WaitingKey{*row, {}};
  }
  if (kind != "file") return std::nullopt;
  auto name = name_of(word);
  if (!name || name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
  return WaitingKey{0, std::move(*name)};
}

// One of the words after the sixth; false when it breaks the record.
bool read_word(std::string_view word, HookPart& part) {
  if (word == "asked") {
    part.asked = true;
  } else if (word == "whole") {
    part.whole = true;
  } else if (word.starts_with("digest=")) {
    auto digest = number_of<std::uint64_t>(word.substr(7), 16);
    if (!digest || word.size() != 7 + 16) return false;
    part.digest = *digest;
  } else if (word.starts_with("parts=")) {
    const std::string_view counts = word.substr(6);
    const std::size_t slash = counts.find('/');
    if (slash == std::string_view::npos) return false;
    auto shown = number_of<std::size_t>(counts.substr(0, slash));
    auto count = number_of<std::size_t>(counts.substr(slash + 1));
    if (!shown || !count || *shown > *count) return false;
    part.shown = *shown;
    part.count = *count;
  } else if (word.empty()) {
    return false;
  }
  return true;
}

std::optional<HookPart> parse(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const std::vector<std::string_view> words = words_of(text);
  if (words.size() < 5) return std::nullopt;
  const std::string_view session = words[4];
  const std::string_view next = words.size() >= 6 ? words[5] : kPartNext;
  auto key = key_of(words[0], words[1]);
  auto sent = number_of<std::size_t>(words[2]);
  auto size = number_of<std::size_t>(words[3]);
  if (!key || !sent || !size || *sent > *size || hook_part_session(session) != session ||
      (next != kOthersNext && next != kPartNext)) {
    return std::nullopt;
  }
  HookPart part;
  part.message = std::move(*key);
  part.sent = *sent;
  part.size = *size;
  part.session = std::string(session);
  part.others_next = next == kOthersNext;
  for (std::size_t i = 6; i < words.size(); ++i) {
    if (!read_word(words[i], part)) return std::nullopt;
  }
  return part;
}

}  // namespace

HookPart restarted_hook_part(HookPart part) {
  part.sent = 0;
  part.shown = 0;
  part.others_next = false;
  part.asked = false;
  part.whole = false;
  return part;
}

std::string hook_part_session(std::string_view session_id) {
  const bool plain = !session_id.empty() && session_id.size() <= 128 &&
                     std::all_of(session_id.begin(), session_id.end(), plain_byte);
  return plain ? std::string(session_id) : "-";
}

std::uint64_t hook_part_digest(std::string_view body) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::optional<HookPart> read_hook_part(const fs::path& perch) {
  auto text = read_regular_file(perch / kHookPartFile);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<HookPart> take_hook_part(const fs::path& perch) {
  std::optional<HookPart> part = read_hook_part(perch);
  const fs::path asked = perch / kHookPartRestartFile;
  if (!exists_no_follow(asked)) return part;
  if (part) {
    part = restarted_hook_part(std::move(*part));
    // Asked again at the next call when it could not be kept now; this one
    // shows the message from its start all the same.
    if (!keep_hook_part(perch, *part)) return part;
  }
  std::error_code ec;
  fs::remove(asked, ec);
  return part;
}

Result<void> keep_hook_part(const fs::path& perch, const HookPart& part) {
  const fs::path target = perch / kHookPartFile;
  remove_dead_temporaries(target);
  auto prepared = PreparedWrite::prepare(target, record_of(part));
  if (!prepared) return std::unexpected(prepared.error());
  auto put = prepared->put();
  std::error_code ec;
  if (put || fs::symlink_status(target, ec).type() != fs::file_type::directory) return put;
  // A rename replaces a link or a FIFO, never a folder.
  if (auto moved = move_aside(target, "aside"); !moved) {
    return fail("cannot move aside the folder " + target.string() + ": " + moved.error().message());
  }
  return prepared->put();
}

bool request_hook_part_restart(const fs::path& perch) {
  if (!exists_no_follow(perch / kHookPartFile)) return true;
  // Asked first, so that a hook that holds the claim now makes it before
  // its next part, if this one cannot wait for it.
  const bool asked = touch(perch / kHookPartRestartFile).has_value();
  auto claim = claim_perch(perch, kRestartPatience);
  if (!claim || !*claim) return asked;
  if (asked) {
    // Made under the claim as any hook makes it: once, by whoever comes
    // first (the request stays for the next when it cannot be kept now).
    (void)take_hook_part(perch);
    return true;
  }
  std::optional<HookPart> part = read_hook_part(perch);
  return !part || keep_hook_part(perch, restarted_hook_part(std::move(*part))).has_value();
}

Result<void> drop_hook_part(const fs::path& perch) {
  std::error_code ec;
  fs::remove(perch / kHookPartRestartFile, ec);
  const fs::path record = perch / kHookPartFile;
  // What writers of the record left as they died goes with it.
  remove_dead_temporaries(record);
  if (fs::remove(record, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
  return fail("cannot remove " + record.string() + ": " + ec.message());
}

}  // namespace tamsel
