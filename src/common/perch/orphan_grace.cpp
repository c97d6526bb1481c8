/*
 * Counts a directory's age from its modification time against a grace that each thread may
 * override.
 */
#include "common/perch/orphan_grace.hpp"

#include <chrono>

#include "platform/file_times.hpp"

namespace tamsel {

// Thread-local, so an override set on one thread leaves every other thread's grace as it is.
std::optional<std::int64_t>& list_orphan_grace_override() {
  thread_local std::optional<std::int64_t> grace;
  return grace;
}

namespace {

// The grace in force on the calling thread.
std::int64_t list_orphan_grace() {
  return list_orphan_grace_override().value_or(LIST_ORPHAN_GRACE_SECS);
}

}  // namespace

bool past_orphan_grace(const std::filesystem::path& dir) {
  auto times = platform::file_times(dir);
  if (!times) return true;
  const auto now = std::chrono::system_clock::now();
  if (times->modified > now) return true;
  // Flooring gives whole seconds: a change 59.9 s ago counts as 59, short of the 60-second
  // default.
  const auto age = std::chrono::floor<std::chrono::seconds>(now - times->modified);
  return age.count() >= list_orphan_grace();
}

}  // namespace tamsel
