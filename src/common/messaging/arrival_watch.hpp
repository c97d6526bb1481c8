#pragma once
// How a listener learns that something may wait for it without coming over
// its socket: the perch's .has-messages marker set (a message spooled by a
// sender that found no answer or sent it deferred, an alarm fired, a message
// queued at another listener's release) or a message file coming into its
// inbox. The kernel tells (platform/folder_watch); where it gives no watch,
// every look counts as news, and the listener drains at every step.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/folder_watch.hpp"

namespace tamsel {

class ArrivalWatch {
 public:
  explicit ArrivalWatch(std::filesystem::path perch);

  // True when something may have come since the last call; the first call
  // says so too, for whatever came before the watch. News is taken before
  // the caller looks, so what comes while it looks is news next time.
  bool arrived();

  // Readable when there is news; -1 without a watch.
  int fd() const { return watch_ ? watch_->fd() : -1; }

 private:
  // A fresh watch on the perch and its inbox; false without one.
  bool rewatch();
  bool watch_inbox();

  std::filesystem::path perch_;
  std::optional<platform::FolderWatch> watch_;
  std::size_t perch_folder_ = 0;
  std::optional<std::size_t> inbox_folder_;
  bool first_ = true;
};

}  // namespace tamsel
