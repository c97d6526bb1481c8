/*
 * Picks the conversation lines out of a Claude Code transcript and writes them to an excerpt file
 * for the echo commune's model run; the command for that run is also built here. extract_excerpt
 * reads the whole file and keeps each readable JSON line that keep_record accepts. It then drops
 * the lines that rewound_lines marks as lying on a rewound branch, and removes the oldest kept
 * lines until the byte cap holds. keep_line applies the same test to a single line, while
 * classify_excerpt and to_string turn the outcome into a log tag.
 */
#include "common/context/echo_run.hpp"

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/claude/transcript_chain.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

using json::Json;

bool item_type_is(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  const auto found = item.find("type");
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// An assistant record counts only when its content array holds a text or thinking item; one made
// only of tool calls does not.
bool assistant_has_words(const Json& content) {
  if (!content.is_array()) return false;
  for (const Json& item : content) {
    if (item_type_is(item, "text") || item_type_is(item, "thinking")) return true;
  }
  return false;
}

// A plain string or object content is taken as the user's own words. An array counts unless one of
// its items is a tool result, so an empty array counts.
bool user_is_conversation(const Json& content) {
  if (content.is_string() || content.is_object()) return true;
  if (!content.is_array()) return false;
  for (const Json& item : content) {
    if (item_type_is(item, "tool_result")) return false;
  }
  return true;
}

bool true_member(const Json& doc, std::string_view key) {
  const auto found = doc.find(key);
  return found != doc.end() && found->is_boolean() && found->get<bool>();
}

// A fraction of a second other than zero after the seconds of a time text.
bool has_fraction(std::string_view stamp) {
  // Offset 19 is just past the seconds of the date-time text, so the dot must follow the seconds
  // directly.
  const std::size_t dot = stamp.find('.', 19);
  if (dot != 19) return false;
  // Only the run of digits right after the dot is read: ".000Z" gives false, ".120Z" gives true.
  for (std::size_t i = dot + 1; i < stamp.size() && stamp[i] >= '0' && stamp[i] <= '9'; ++i) {
    if (stamp[i] != '0') return true;
  }
  return false;
}

// Strictly after the cursor second: a line stamped within that second, past
// its start, was not there when the run that set the cursor began.
bool after_cursor(std::string_view stamp, std::int64_t last_epoch) {
  const auto epoch = parse_rfc3339(stamp);
  if (!epoch) return false;
  // A line stamped in the cursor's own second is after it only with a fraction other than zero:
  // ".000" is not after, ".5" is. A time text that does not parse is never after.
  return *epoch > last_epoch || (*epoch == last_epoch && has_fraction(stamp));
}

// Claude Code's file, read as plain JSON: a key given twice takes its later value.
std::optional<Json> parse_transcript_line(std::string_view line) {
  auto doc = json::parse(line, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

bool keep_record(const Json& doc, std::int64_t last_epoch) {
  // The client's own notes (caveats, command echoes) and a subagent's turns
  // written inline are no part of the conversation.
  if (true_member(doc, "isMeta") || true_member(doc, "isSidechain")) return false;
  // A record without a string timestamp is dropped rather than taken as new.
  const auto stamp = doc.find("timestamp");
  if (stamp == doc.end() || !stamp->is_string()) return false;
  if (!after_cursor(stamp->get_ref<const std::string&>(), last_epoch)) return false;

  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return false;
  // content stays null unless message is an object that holds a content member; without one the
  // record is dropped.
  const Json* content = nullptr;
  if (const auto message = doc.find("message"); message != doc.end() && message->is_object()) {
    if (const auto found = message->find("content"); found != message->end()) content = &*found;
  }
  if (content == nullptr) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return assistant_has_words(*content);
  if (kind == "user") return user_is_conversation(*content);
  // Records of any type other than user or assistant are dropped.
  return false;
}

}  // namespace

HaikuCommand build_haiku_command(const std::filesystem::path& psyche_dir,
                                 const std::filesystem::path& first_added_dir,
                                 const std::filesystem::path& second_added_dir) {
  HaikuCommand command;
  command.program = "claude";
  // Print mode with JSON output, the form parse_commune_answer reads; the tool list goes in as a
  // single argument.
  command.args = {"-p",
                  "--model",
                  "haiku",
                  "--effort",
                  "low",
                  "--output-format",
                  "json",
                  "--disable-slash-commands",
                  "--allowed-tools",
                  std::string(kAllowedTools),
                  "--add-dir",
                  first_added_dir.string(),
                  "--add-dir",
                  second_added_dir.string()};
  command.options.cwd = psyche_dir;
  command.options.set_env = {{std::string(kEchoCommuneEnv), "1"}};
  command.options.unset_env = {"TAMSEL_SESSION_ID"};
  return command;
}

bool keep_line(std::string_view line, std::int64_t last_epoch) {
  const auto doc = parse_transcript_line(line);
  return doc && keep_record(*doc, last_epoch);
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src,
                                                             const std::filesystem::path& dst,
                                                             std::int64_t last_epoch,
                                                             std::uint64_t cap_bytes) {
  // The whole source is read at once. The string views in candidates and kept point into these
  // bytes, so they must live until the excerpt is built.
  auto bytes = read_file_bytes(src);
  if (!bytes) return std::unexpected(bytes.error());

  ExcerptStats stats;
  std::vector<ChainLink> links;
  std::vector<std::pair<std::string_view, std::size_t>> candidates;  // line, its link
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    // A trailing carriage return is removed, so CRLF lines parse and are written back with a bare
    // line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::is_valid(line)) {
      ++stats.lines_unreadable;
      continue;
    }
    const auto doc = parse_transcript_line(line);
    // A line that is valid UTF-8 but not a JSON object is skipped without being counted and
    // without a link.
    if (!doc) continue;
    // candidates records the index that this line's link takes, since the link is pushed just
    // after. Every parsed line gets a link, kept or not, so rewound_lines sees the whole chain.
    if (keep_record(*doc, last_epoch)) candidates.emplace_back(line, links.size());
    links.push_back(chain_link(*doc));
  }
  // Turns on a branch the user rewound are not the conversation any more.
  const std::vector<bool> rewound = rewound_lines(links);
  std::deque<std::string_view> kept;
  std::uint64_t total = 0;
  for (const auto& [line, link] : candidates) {
    if (rewound[link]) continue;
    kept.push_back(line);
    // Each line costs its bytes plus one for its line feed: three kept lines of 99 bytes total
    // 300.
    total += line.size() + 1;
  }
  // Dropping from the front removes the oldest lines first. With a cap of 250 in the example
  // above, one line goes and 200 bytes remain. A single line larger than the cap leaves an empty
  // excerpt.
  while (total > cap_bytes && !kept.empty()) {
    total -= kept.front().size() + 1;
    kept.pop_front();
  }

  std::string excerpt;
  excerpt.reserve(total);
  for (const std::string_view line : kept) {
    excerpt.append(line);
    excerpt.push_back('\n');
  }
  // The excerpt is written even when nothing is kept, so dst never holds earlier content after a
  // successful call.
  if (auto written = write_file_in_place(dst, excerpt); !written) {
    return std::unexpected(written.error());
  }
  stats.bytes_written = total;
  stats.lines_written = kept.size();
  return stats;
}

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& outcome) {
  if (outcome) return ExcerptSource::Extracted;
  // Only a missing file counts as Missing; every other error, a failed write of dst included, is
  // IoError.
  if (outcome.error() == std::errc::no_such_file_or_directory) return ExcerptSource::Missing;
  return ExcerptSource::IoError;
}

std::string_view to_string(ExcerptSource source) {
  switch (source) {
    case ExcerptSource::Extracted:
      return "extracted";
    case ExcerptSource::Missing:
      return "missing";
    case ExcerptSource::IoError:
      // IoError breaks out to the shared return after the switch, and that return also covers any
      // value outside the enumerators.
      break;
  }
  return "io-error";
}

}  // namespace tamsel
