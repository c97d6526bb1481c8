/*
 * Reads the perch store and the psyche wrappers' pid files afresh on each call and keeps no state
 * between calls. enumerate_perches walks the flat and nested folders through read_info, which the
 * online check also uses. The wrapper helpers build a pid file's name, write it atomically and
 * read it back through read_pid_file into a RecordedProcess whose liveness the platform layer
 * judges. safe_to_remove judges a perch folder by its record and its modification time alone.
 */
#include "common/perch/perches.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "common/perch/ancestry.hpp"
#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "base/text_file.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "base/utf8.hpp"
#include "common/perch/atomic_write.hpp"
#include "platform/file_times.hpp"
#include "platform/recorded_process.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

std::optional<InfoJson> read_info(const fs::path& perch) {
  auto text = read_file_bytes(info_file_at(perch));
  // A missing file, bytes that are not UTF-8 and text that does not deserialize all give nothing
  // alike.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  auto info = InfoJson::deserialize(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// "+1234" or "1234", nothing else, within 32 bits.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  // One '+' is dropped, and the digit check then rejects "++1", "-1" and empty text. "+42" gives
  // 42, while "42x" (not all consumed) and "4294967296" (out of range) give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Appends the entry of one perch directory when its info.json reads as a
// record and its name is valid UTF-8.
void read_perch_entry(const fs::path& dir, std::vector<PerchEntry>& out) {
  auto info = read_info(dir);
  if (!info) return;
  std::string name = dir.filename().string();
  if (!utf8::is_valid(name)) return;
  out.push_back(PerchEntry{std::move(name), std::move(*info), dir});
}

}  // namespace

std::vector<PerchEntry> enumerate_perches() {
  std::vector<PerchEntry> perches;
  for_each_dir_entry(tamselery_dir(), [&](const fs::directory_entry& entry) {
    if (!is_real_directory(entry.path())) return;
    read_perch_entry(entry.path(), perches);
    if (!is_real_directory(entry.path() / "nested")) return;
    for_each_dir_entry(entry.path() / "nested", [&](const fs::directory_entry& child) {
      if (is_real_directory(child.path())) read_perch_entry(child.path(), perches);
    });
  });
  // A perch found both flat and nested is kept only as nested: <tamselery>/w1 is dropped when
  // <tamselery>/s1/nested/w1 exists. Two nested entries of one id are both kept, since only flat
  // ones are erased.
  auto is_nested = [](const PerchEntry& e) { return e.path.parent_path().filename() == "nested"; };
  std::unordered_set<std::string> nested_ids;
  for (const auto& e : perches) {
    if (is_nested(e)) nested_ids.insert(e.id);
  }
  std::erase_if(perches,
                [&](const PerchEntry& e) { return !is_nested(e) && nested_ids.contains(e.id); });
  return perches;
}

bool is_perch_online_at(const fs::path& perch) {
  if (!exists_no_follow(ready_file_at(perch))) return false;
  auto info = read_info(perch);
  if (!info) return false;
  // A text pid counts as online without any process check. A numeric pid must still be its
  // listener, and a pid that is neither is offline.
  if (info->pid.as_text()) return true;
  const std::uint32_t* pid = info->pid.as_number();
  return pid && platform::is_recorded_process_alive(recorded_listener(perch, *pid));
}

bool is_perch_online(std::string_view id) {
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return false;
  auto perch = perch_dir(*parsed);
  return perch && is_perch_online_at(*perch);
}

namespace {

constexpr std::string_view kPidFilePrefix = ".psyche-wrapper-";
constexpr std::string_view kPidFileSuffix = ".pid";

}  // namespace

Result<fs::path> psyche_wrapper_pid_file(const AgentId& self_id) {
  return status_dir() /
         (std::string(kPidFilePrefix) + self_id.str() + std::string(kPidFileSuffix));
}

// The length check keeps the prefix and suffix from sharing characters, so ".psyche-wrapper-.pid"
// gives an empty view. The view points into file_name and lives only as long as it does.
std::optional<std::string_view> wrapper_pid_file_self(std::string_view file_name) {
  if (file_name.size() < kPidFilePrefix.size() + kPidFileSuffix.size() ||
      !file_name.starts_with(kPidFilePrefix) || !file_name.ends_with(kPidFileSuffix)) {
    return std::nullopt;
  }
  file_name.remove_prefix(kPidFilePrefix.size());
  file_name.remove_suffix(kPidFileSuffix.size());
  return file_name;
}

Result<void> write_wrapper_pid_file(const AgentId& self_id, std::uint32_t pid) {
  auto file = psyche_wrapper_pid_file(self_id);
  if (!file) return std::unexpected(file.error());
  if (auto written = atomic_write_string(*file, std::to_string(pid)); !written) {
    return fail(file->string() + ": " + written.error().message);
  }
  return {};
}

std::optional<platform::RecordedProcess> recorded_wrapper(const fs::path& file,
                                                          std::string_view self_id) {
  auto pid = read_pid_file(file);
  if (!pid) return std::nullopt;
  auto times = platform::file_times(file);  // after the read: a rewrite only moves it later
  // When the file's times cannot be read, the recorded time is a default FileTime.
  return platform::RecordedProcess{.pid = *pid,
                                   .recorded = times ? times->modified : platform::FileTime{},
                                   .commands = {{"_psyche-wrapper", 0}},
                                   .id = std::string(self_id)};
}

std::optional<platform::RecordedProcess> recorded_wrapper(const AgentId& self_id) {
  auto file = psyche_wrapper_pid_file(self_id);
  if (!file) return std::nullopt;
  return recorded_wrapper(*file, self_id.str());
}

bool is_wrapper_alive(std::string_view self_id) {
  const auto self = AgentId::parse_name(self_id);
  if (!self) return false;
  auto wrapper = recorded_wrapper(*self);
  return wrapper && platform::is_recorded_process_alive(*wrapper);
}

std::optional<std::uint32_t> read_pid_file(const fs::path& file) {
  auto text = read_file_bytes(file);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  // Trimming first lets " +17" followed by a line end read as 17. Anything but one number gives
  // nothing.
  return parse_decimal_u32(utf8::trim(*text));
}

bool safe_to_remove(const fs::path& perch) {
  std::error_code ec;
  // A record means the perch is set up. An error from exists counts as no record and falls through
  // to the age check.
  if (fs::exists(info_file_at(perch), ec)) return true;
  auto times = platform::file_times(perch);
  if (!times) return true;
  auto now = std::chrono::system_clock::now();
  if (times->modified > now) return true;
  // The age is floored to whole seconds: a folder changed 29.9 s ago counts as 29 and stays, and
  // one changed 30.2 s ago counts as 30 and may go. A modification time in the future also allows
  // removal.
  auto age = std::chrono::floor<std::chrono::seconds>(now - times->modified);
  return age.count() >= SAFE_TO_REMOVE_GRACE_SECS;
}

}  // namespace tamsel
