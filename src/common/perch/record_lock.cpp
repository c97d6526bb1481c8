#include "common/perch/record_lock.hpp"

namespace tamsel {

std::optional<FileLock> lock_record_of(const std::filesystem::path& perch) {
  auto lock = FileLock::try_acquire_folder(perch, kRecordPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace tamsel
