/*
 * Each lock is a FileLock on a fixed file name directly in psyche_dir(), and a failed acquire
 * becomes an Io error carrying the lock failure's message.
 */
#include "common/tracked/tracked_lock.hpp"

#include <string>

#include "common/perch/home.hpp"

namespace tamsel {

namespace {

Tracked<FileLock> lock_beside(const std::string& name) {
  auto lock = FileLock::acquire(psyche_dir() / name);
  if (!lock) return std::unexpected(TrackedError::io_error(lock.error().message));
  return std::move(*lock);
}

}  // namespace

Tracked<FileLock> lock_tracked_store() { return lock_beside(".store"); }

Tracked<FileLock> lock_agent_records(std::string_view id) {
  return lock_beside(".agent-" + std::string(id));
}

}  // namespace tamsel
