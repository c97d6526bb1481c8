#include "common/perch/ancestry.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text_file.hpp"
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

}  // namespace tamsel
