/*
 * Reads the two hand-over environment markers, passes a successor executable on only when
 * is_trusted_executable accepts it, and works out the deadline of one wait of the listen loop.
 * That deadline mixes a steady-clock base with an optional wall-clock epoch in Unix seconds.
 */
#include "common/messaging/reexec.hpp"

#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace tamsel {

bool is_handoff_child() { return std::getenv(std::string(HANDOFF_CHILD_ENV).c_str()) != nullptr; }

bool is_under_wrapper() {
  const char* value = std::getenv(std::string(UNDER_WRAPPER_ENV).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::filesystem::path> usable_handoff_target(
    const std::optional<std::filesystem::path>& candidate) {
  if (!candidate || !is_trusted_executable(*candidate)) return std::nullopt;
  return candidate;
}

std::chrono::steady_clock::time_point compute_loop_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point base,
    std::optional<std::int64_t> next_epoch) {
  if (!next_epoch) return base;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Treated as fatal: a negative time since the epoch would make every remaining count below
  // wrong.
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // An epoch already passed gives 0, so the cap becomes `now` and the wait ends at once.
  std::int64_t remaining = *next_epoch > now_secs ? *next_epoch - now_secs : 0;
  // Compared before adding, so that a far epoch cannot overflow the clock.
  if (base <= now || remaining > std::chrono::ceil<std::chrono::seconds>(base - now).count()) {
    return base;
  }
  auto cap = now + std::chrono::seconds(remaining);
  return cap < base ? cap : base;
}

}  // namespace tamsel
