#include "common/perch/record_lock.hpp"

namespace tamsel {

std::optional<FileLock> lock_record_of(const std::filesystem::path& perch) {
  auto lock = FileLock::try_acquire_folder(perch, kRecordPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

void change_recorded_pid(const std::filesystem::path& info,
                         const std::function<std::optional<PidValue>(const PidValue&)>& change) {
  const std::optional<FileLock> lock = lock_record_of(info.parent_path());
  auto record = read_info_json(info);
  if (!record) return;
  std::optional<PidValue> pid = change(record->pid);
  if (!pid) return;
  record->pid = std::move(*pid);
  (void)write_info_json(info, *record);
}

}  // namespace tamsel
