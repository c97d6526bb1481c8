#include "common/perch/ancestry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text_file.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/types.hpp"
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
                                   .id = perch.filename().string()};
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

namespace {

// How long an ended listener may take to go, at most: SIGKILL cannot be
// caught, so only a process stuck in the kernel takes long.
constexpr std::chrono::seconds kEndBound{10};

// Looks for the listeners again after those found have ended: one started
// meanwhile is ended in the next round.
constexpr int kEndRounds = 3;

std::optional<ListenerLeft> end_found(const std::vector<platform::HeldProcess>& found) {
  std::optional<ListenerLeft> left;
  for (const platform::HeldProcess& listener : found) {
    if (auto killed = listener.kill(); !killed) {
      left = ListenerLeft{listener.pid(), killed.error().message};
    } else if (!listener.wait_ended(kEndBound)) {
      left = ListenerLeft{listener.pid(), fmt::format("it has not ended within {} s of SIGKILL",
                                                      kEndBound.count())};
    }
  }
  return left;
}

// The listeners of this home that `pattern` means: a listener of the same
// id in another home (another VMR_HOME) is none of this perch's.
std::vector<platform::HeldProcess> listeners_of_home(const platform::RecordedProcess& pattern) {
  std::vector<platform::HeldProcess> found = platform::find_every_recorded_process(pattern);
  std::erase_if(found,
                [](const platform::HeldProcess& held) { return !process_shares_home(held.pid()); });
  return found;
}

// The record names no listener by number once none runs.
void mark_record_busy(const std::filesystem::path& perch) {
  const std::filesystem::path file = perch / "info.json";
  auto info = read_info_json(file);
  if (!info || !info->pid.as_number()) return;
  info->pid = PidValue::text("BUSY");
  (void)write_info_json(file, *info);
}

}  // namespace

std::optional<ListenerLeft> end_listeners(const std::filesystem::path& perch) {
  // Any process that runs now started by now: the identity check is the
  // command line's, the user's and the liveness, whatever its pid.
  platform::RecordedProcess pattern = recorded_listener(perch, 0);
  pattern.recorded = platform::FileTime::clock::now();
  for (int round = 0;; ++round) {
    const std::vector<platform::HeldProcess> found = listeners_of_home(pattern);
    if (found.empty()) {
      mark_record_busy(perch);
      return std::nullopt;
    }
    if (round == kEndRounds) {
      return ListenerLeft{found.front().pid(), "new ones start as fast as they are ended"};
    }
    if (auto left = end_found(found)) return left;
  }
}

}  // namespace tamsel
