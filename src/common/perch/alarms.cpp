/*
 * Keeps a Self's alarm list on disk. load_with_mtime reads the file leniently, with collect_alarms
 * filtering its elements, and alarms_text serializes through alarms_to_json. write_back replaces
 * the file through atomic_write_string. append_alarm chains reading and writing under the list's
 * FileLock. next_pulse_epoch picks the nearest future alarm from a loaded list.
 */
#include "common/perch/alarms.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/perch/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "common/perch/home.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/id_validate.hpp"
#include "base/text_file.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The elements of the file's array, and back. collect_alarms keeps, in order,
// the objects whose "epoch" is an integer within int64 and whose "message"
// is a string; `values` that is no array gives nothing.
json::Json alarms_to_json(const AlarmList& entries) {
  json::Json array = json::Json::array();
  for (const AlarmEntry& entry : entries) {
    json::Json object = json::Json::object();
    object["epoch"] = entry.epoch;
    object["message"] = entry.message;
    array.push_back(std::move(object));
  }
  return array;
}

AlarmList collect_alarms(const json::Json& values) {
  AlarmList entries;
  if (!values.is_array()) return entries;
  for (const json::Json& value : values) {
    if (!value.is_object()) continue;
    auto epoch = value.find("epoch");
    auto message = value.find("message");
    if (epoch == value.end() || message == value.end() || !message->is_string()) continue;
    std::optional<std::int64_t> seconds = json::to_i64(*epoch);
    if (!seconds) continue;
    entries.push_back({*seconds, message->get<std::string>()});
  }
  return entries;
}

// The written form of the file.
std::string alarms_text(const AlarmList& entries) {
  return json::dump_pretty(alarms_to_json(entries));
}

}  // namespace

LoadedAlarms load_with_mtime(const fs::path& path) {
  LoadedAlarms loaded;
  std::optional<platform::FileTimes> times = platform::file_times(path);
  // With no times, modified stays empty, which marks a file that does not exist.
  if (!times) return loaded;
  // Set before the text is read, so an unreadable or malformed file still reports its time with no
  // entries.
  loaded.modified = times->modified;
  auto text = read_text_file(path);
  if (!text) return loaded;
  // Read as plain JSON reads: a key given twice takes its later value.
  auto array = json::parse(*text, json::RepeatedKeys::last_wins);
  // Valid JSON that is not an array also gives an empty list.
  if (!array || !array->is_array()) return loaded;
  loaded.entries = collect_alarms(*array);
  return loaded;
}

Result<void> write_back(const fs::path& path, const AlarmList& entries) {
  return atomic_write_string(path, alarms_text(entries));
}

std::optional<std::int64_t> next_pulse_epoch(const AlarmList& entries, std::int64_t now) {
  std::optional<std::int64_t> next;
  for (const AlarmEntry& entry : entries) {
    // Example: epochs {100, 150, 120} at now 100. 100 is not after now, 150 becomes next, then 120
    // replaces it.
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

std::optional<std::int64_t> next_pulse_epoch(const AlarmList& entries) {
  return next_pulse_epoch(entries, alarm_clock_now());
}

std::int64_t alarm_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means a time before 1970, and fatal ends the process.
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  // The count is not negative here, so truncation equals flooring to whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<fs::path> alarm_file(std::string_view self_id) {
  // The id is checked before it becomes a file name, so only letters, digits, '-' and '_' reach
  // the pulses path.
  if (auto valid = AgentId::parse(self_id); !valid) return std::unexpected(valid.error());
  return pulse_dir() / (std::string(self_id) + ".json");
}

Result<void> append_alarm(const fs::path& path, AlarmEntry entry) {
  // Unlike the roster's bump, a lock that cannot be taken refuses the append.
  auto lock = FileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  // Reread under the lock, so alarms added by another process are kept.
  AlarmList entries = load_with_mtime(path).entries;
  entries.push_back(std::move(entry));
  return write_back(path, entries);
}

}  // namespace tamsel
