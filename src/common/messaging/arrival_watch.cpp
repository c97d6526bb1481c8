/*
 * Wraps a kernel folder watch on a perch and its inbox, and opens a new one whenever the watch is
 * missing or reports lost events. In both cases arrived() answers true, so the caller drains
 * instead of risking a missed message.
 */
#include "common/messaging/arrival_watch.hpp"

#include "common/perch/perch_path.hpp"

namespace tamsel {

ArrivalWatch::ArrivalWatch(std::filesystem::path perch) : perch_(std::move(perch)) {
  (void)rewatch();
}

bool ArrivalWatch::rewatch() {
  watch_ = platform::FolderWatch::open();
  inbox_folder_.reset();
  if (!watch_) return false;
  auto folder = watch_->add(perch_);
  if (!folder) {
    watch_.reset();
    return false;
  }
  perch_folder_ = *folder;
  (void)watch_inbox();
  return true;
}

bool ArrivalWatch::watch_inbox() {
  inbox_folder_ = watch_->add(inbox_dir_at(perch_));
  return inbox_folder_.has_value();
}

bool ArrivalWatch::arrived() {
  // first_ makes the first call true whatever the watch reports.
  bool came = first_;
  first_ = false;
  if (!watch_) {
    (void)rewatch();
    return true;
  }
  platform::FolderWatch::News news = watch_->take();
  if (news.lost) {
    (void)rewatch();
    return true;
  }
  for (const platform::FolderWatch::Change& change : news.changes) {
    if (change.folder == perch_folder_) {
      // In the perch folder only the marker file counts; in the inbox only .msg files count.
      came = came || change.name == ".has-messages";
    } else if (change.folder == inbox_folder_) {
      came = came || change.name.ends_with(".msg");
    }
  }
  // An inbox made after the watch began: watched from now on, and whatever
  // it holds already is news.
  if (!inbox_folder_ && watch_inbox()) came = true;
  return came;
}

}  // namespace tamsel
