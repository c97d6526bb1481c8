#include "common/messaging/soft_stop.hpp"

#include <system_error>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// What a hook would hand out: a message in parts, an inbox message file, an
// undelivered row (a spool that does not read counts as holding one).
bool anything_waits_at(const fs::path& perch) {
  if (exists_no_follow(perch / kHookPartFile) || inbox_holds_messages_at(perch)) return true;
  if (!exists_no_follow(perch / "spool.db")) return false;
  auto pending = pending_count_at(perch);
  return !pending || *pending > 0;
}

}  // namespace

void soft_stop_perch(const fs::path& perch) {
  std::error_code ec;
  for (const char* marker : {"ready", "poison", ".idle-ready"}) {
    fs::path path = perch / marker;
    if (!is_real_directory(path)) fs::remove(path, ec);
  }
  // Nothing announced, nothing to look at: the markers are gone already.
  if (!has_messages_at(perch) && !taken_marker_at(perch)) return;
  // Gone first and set again after the look, so that a message spooled
  // meanwhile, which sets its own, is never left without one.
  clear_has_messages_at(perch);
  remove_taken_marker_at(perch);
  if (anything_waits_at(perch)) set_has_messages_at(perch);
}

}  // namespace tamsel
