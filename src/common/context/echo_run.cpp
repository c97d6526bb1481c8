#include "common/context/echo_run.hpp"

#include <deque>
#include <nlohmann/json.hpp>

#include "common/base/json_strict.hpp"
#include "common/base/text_file.hpp"
#include "common/base/time.hpp"
#include "common/base/utf8.hpp"

namespace tamsel {
namespace {

using json::Json;

bool item_type_is(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  const auto found = item.find("type");
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

bool assistant_has_words(const Json& content) {
  if (!content.is_array()) return false;
  for (const Json& item : content) {
    if (item_type_is(item, "text") || item_type_is(item, "thinking")) return true;
  }
  return false;
}

bool user_is_conversation(const Json& content) {
  if (content.is_string() || content.is_object()) return true;
  if (!content.is_array()) return false;
  for (const Json& item : content) {
    if (item_type_is(item, "tool_result")) return false;
  }
  return true;
}

}  // namespace

HaikuCommand build_haiku_command(const std::filesystem::path& psyche_dir,
                                 const std::filesystem::path& first_added_dir,
                                 const std::filesystem::path& second_added_dir) {
  HaikuCommand command;
  command.program = "claude";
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
  // Claude Code's file, read as plain JSON: a key given twice takes its later value.
  auto doc = json::parse(line, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return false;
  const auto stamp = doc->find("timestamp");
  if (stamp == doc->end() || !stamp->is_string()) return false;
  const auto epoch = parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!epoch || *epoch <= last_epoch) return false;

  const auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return false;
  const Json* content = nullptr;
  if (const auto message = doc->find("message"); message != doc->end() && message->is_object()) {
    if (const auto found = message->find("content"); found != message->end()) content = &*found;
  }
  if (content == nullptr) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return assistant_has_words(*content);
  if (kind == "user") return user_is_conversation(*content);
  return false;
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src,
                                                             const std::filesystem::path& dst,
                                                             std::int64_t last_epoch,
                                                             std::uint64_t cap_bytes) {
  auto bytes = read_file_bytes(src);
  if (!bytes) return std::unexpected(bytes.error());

  ExcerptStats stats;
  std::deque<std::string_view> kept;
  std::uint64_t total = 0;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::is_valid(line)) {
      ++stats.lines_unreadable;
      continue;
    }
    if (!keep_line(line, last_epoch)) continue;
    kept.push_back(line);
    total += line.size() + 1;
  }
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
  if (auto written = write_file_in_place(dst, excerpt); !written) {
    return std::unexpected(written.error());
  }
  stats.bytes_written = total;
  stats.lines_written = kept.size();
  return stats;
}

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& outcome) {
  if (outcome) return ExcerptSource::Extracted;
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
      break;
  }
  return "io-error";
}

}  // namespace tamsel
