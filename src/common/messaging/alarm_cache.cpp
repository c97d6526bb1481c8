#include "common/messaging/alarm_cache.hpp"

#include <sys/stat.h>

#include <utility>

#include "common/perch/id_validate.hpp"

namespace tamsel {

namespace fs = std::filesystem;

AlarmCache::AlarmCache(AgentId self_id, fs::path path)
    : self_id_(std::move(self_id)), path_(std::move(path)) {}

std::optional<AlarmCache> AlarmCache::for_listener(const AgentId& id) {
  if (classify(id) != PerchKind::Self_) return std::nullopt;
  auto path = alarm_file(id);
  if (!path) return std::nullopt;
  return AlarmCache(id, std::move(*path));
}

// The modification time alone can miss a change: two writes within one tick
// of the file system's clock. A rewrite is a new file, and an append grows it.
std::optional<AlarmCache::Stamp> AlarmCache::stamp_of(const fs::path& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::uintmax_t>(st.st_size), static_cast<std::uintmax_t>(st.st_ino)};
}

void AlarmCache::refresh() {
  // Taken before the read: a write between the two is seen at the next step.
  std::optional<Stamp> now = stamp_of(path_);
  if (now && now == loaded_) return;
  cache_ = now ? load_with_mtime(path_).entries : AlarmList{};
  loaded_ = now;
}

void AlarmCache::drain_due() {
  refresh();
  if (cache_.empty()) return;
  AlarmList previous = cache_;
  drain_due_into_cache(cache_, self_id_, path_, said_);
  // A drain that fired read the file under its lock; what it left in the
  // cache is that file, which may have changed again since.
  if (cache_ != previous) loaded_.reset();
}

std::optional<std::int64_t> AlarmCache::next_epoch() const { return next_pulse_epoch(cache_); }

}  // namespace tamsel
