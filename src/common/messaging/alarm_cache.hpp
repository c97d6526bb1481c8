#pragma once
// The alarms a Self's listener owns: its list kept in memory between the
// steps of the listen loop, read again whenever the file has changed, fired
// into the Self's own spool when due, and the next alarm's time for the
// loop's wait.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/messaging/alarm_fire.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/alarms.hpp"

namespace tamsel {

class AlarmCache {
 public:
  // The cache of the Self `self_id`, whose alarms fire into its own perch
  // from the list at `path`.
  AlarmCache(AgentId self_id, std::filesystem::path path);

  // The cache of a listener: Self ids only, since only a Self's listener
  // fires alarms. Creates the pulses folder.
  static std::optional<AlarmCache> for_listener(const AgentId& id);

  // One step of the loop: read the list again when it changed, then fire
  // what is due.
  void drain_due();

  // The Unix second of the next alarm still to come, from the list as the
  // last step saw it.
  std::optional<std::int64_t> next_epoch() const;

 private:
  struct Stamp {
    std::int64_t modified_ns = 0;
    std::uintmax_t size = 0;
    std::uintmax_t inode = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
  void refresh();

  AgentId self_id_;
  std::filesystem::path path_;
  AlarmList cache_;
  std::optional<Stamp> loaded_;  // the file as it was when cache_ was read
  FireErrors said_;              // the failures said at the last step
};

}  // namespace tamsel
