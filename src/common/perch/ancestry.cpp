#include "common/perch/ancestry.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text_file.hpp"
#include "common/perch/id_validate.hpp"
#include "platform/file_times.hpp"
#include "platform/parent_walk.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace {

std::optional<std::uint32_t> recorded_id(const std::filesystem::path& perch, const char* key) {
  auto text = read_file_bytes(perch / "info.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;  // a parse failure is "discarded", no object
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  // A value past 32 bits names no process; cutting it down would name another.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid() { return platform::find_claude_ancestor(); }

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch) {
  return recorded_id(perch, "pid");
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch) {
  return recorded_id(perch, "parent_pid");
}

bool is_process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

namespace {

// When the record was last written, asked after it was read: a rewrite in
// between only moves the time later. The epoch when it cannot be asked, so
// that no process passes for the one recorded.
platform::FileTime written_at(const std::filesystem::path& perch) {
  auto times = platform::file_times(perch / "info.json");
  return times ? times->modified : platform::FileTime{};
}

}  // namespace

platform::RecordedProcess recorded_listener(const std::filesystem::path& perch, std::uint32_t pid) {
  platform::RecordedProcess record{.pid = pid,
                                   .recorded = written_at(perch),
                                   .commands = {{"poll", 0}},
                                   .id = perch.filename().string(),
                                   .any_executable = true};
  // A spine and a touch run as loops of their own, each on its own perch:
  // `_spine-wrapper <spine> <touch>`, `_touch-wrapper <spine> <touch>`.
  switch (classify(record.id)) {
    case PerchKind::Spine:
      record.commands.push_back({"_spine-wrapper", 0});
      break;
    case PerchKind::Touch:
      record.commands.push_back({"_touch-wrapper", 1});
      break;
    default:
      break;
  }
  return record;
}

std::optional<platform::RecordedProcess> recorded_listener(const std::filesystem::path& perch) {
  auto pid = get_pid_from_info(perch);
  if (!pid) return std::nullopt;
  return recorded_listener(perch, *pid);
}

std::optional<platform::RecordedProcess> recorded_claude(const std::filesystem::path& perch) {
  auto pid = get_parent_pid_from_info(perch);
  if (!pid) return std::nullopt;
  return platform::RecordedProcess{.pid = *pid, .recorded = written_at(perch), .claude_code = true};
}

bool listener_alive(const std::filesystem::path& perch) {
  auto record = recorded_listener(perch);
  return record && platform::is_recorded_process_alive(*record);
}

bool claude_alive(const std::filesystem::path& perch) {
  auto record = recorded_claude(perch);
  return record && platform::is_recorded_process_alive(*record);
}

bool perch_served(const std::filesystem::path& perch) {
  return !get_pid_from_info(perch) || listener_alive(perch) || claude_alive(perch);
}

}  // namespace tamsel
