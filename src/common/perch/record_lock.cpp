/*
 * Runs a read-change-write cycle on a perch's info.json while holding its folder's lock, at three
 * levels: raw text, typed InfoJson, and the pid alone, each built on the one before. When the lock
 * cannot be had within kRecordPatience, the cycle still runs, only unlocked.
 */
#include "common/perch/record_lock.hpp"

#include "base/text_file.hpp"
#include "common/perch/atomic_write.hpp"

namespace tamsel {

std::optional<FileLock> lock_record_of(const std::filesystem::path& perch) {
  auto lock = FileLock::try_acquire_folder(perch, kRecordPatience);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

Result<bool> change_record_text(const std::filesystem::path& info, const RecordTextChange& change,
                                std::error_code* unread) {
  // The lock is taken on the record's folder. Held in a const local, it is released only on
  // return, after the write.
  const std::optional<FileLock> lock = lock_record_of(info.parent_path());
  auto text = read_text_file(info);
  if (!text && unread) *unread = text.error();
  std::optional<std::string> changed =
      change(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
  if (!changed) return false;
  // What a writer killed on the way left (a listener that `stop` ended in
  // its write, say) goes with the next write.
  remove_dead_temporaries(info);
  if (auto written = atomic_write_string(info, *changed); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

Result<bool> change_record(const std::filesystem::path& info,
                           const std::function<bool(InfoJson&)>& change) {
  // change_record_text fills why before it calls the lambda, so the message built inside already
  // holds the read error.
  std::optional<Error> unread;
  std::error_code why;
  auto written = change_record_text(
      info,
      [&](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) {
          unread = Error{"cannot read " + info.native() + ": " + why.message()};
          return std::nullopt;
        }
        auto record = InfoJson::deserialize(*text);
        if (!record) {
          unread = record.error();
          return std::nullopt;
        }
        if (!change(*record)) return std::nullopt;
        return record->serialize();
      },
      &why);
  // A record that did not read or parse is reported as the error even though nothing was written.
  // Otherwise false means that change declined to write.
  if (unread) return std::unexpected(std::move(*unread));
  return written;
}

void change_recorded_pid(const std::filesystem::path& info,
                         const std::function<std::optional<PidValue>(const PidValue&)>& change) {
  (void)change_record(info, [&](InfoJson& record) {
    std::optional<PidValue> pid = change(record.pid);
    if (!pid) return false;
    record.pid = std::move(*pid);
    return true;
  });
}

}  // namespace tamsel
