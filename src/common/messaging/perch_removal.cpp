/*
 * Counts the messages a perch and the perches in its nested folder hold, and removes the perch
 * only under a removal hold and only when that count is empty. remove_perch takes the hold before
 * it looks, so no writer can add a message between held_in_perch_tree and remove_all. A perch
 * already gone reports Gone, not a failure.
 */
#include "common/messaging/perch_removal.hpp"

#include <system_error>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/perch/perch_hold.hpp"

namespace tamsel {

namespace fs = std::filesystem;

HeldMessages held_in_perch_tree(const fs::path& perch) {
  HeldMessages held = held_messages(perch);
  const fs::path nested = perch / "nested";
  if (!is_real_directory(nested)) return held;
  // An unreadable nested folder is flagged on the result instead of ending the count, so messages
  // found in the perch itself are still reported.
  if (!folder_reads(nested)) held.folder_unreadable = true;
  for_each_dir_entry(nested, [&](const fs::directory_entry& entry) {
    // Only real directories are asked; a link among the nested entries is passed over, because
    // remove_all takes the link and not what it names.
    if (is_real_directory(entry.path())) held += held_messages(entry.path());
  });
  return held;
}

namespace {

PerchRemoval failed(std::string reason) {
  return {PerchRemoval::Outcome::Failed, {}, std::move(reason)};
}

}  // namespace

PerchRemoval remove_perch(const fs::path& perch) {
  auto hold = hold_perch_for_removal(perch);
  if (!hold) return failed(hold.error().message);
  // The hold call worked but was not granted: a writer holds the perch.
  if (!*hold) return failed("messages were still being written into it");
  if (!exists_no_follow(perch)) return {PerchRemoval::Outcome::Gone, {}, {}};
  // A link or a plain file at `perch` is not counted and goes straight to remove_all.
  if (is_real_directory(perch)) {
    if (const HeldMessages held = held_in_perch_tree(perch); held.any()) {
      return {PerchRemoval::Outcome::Kept, held, {}};
    }
  }
  std::error_code ec;
  fs::remove_all(perch, ec);
  if (ec) return failed(ec.message());
  return {PerchRemoval::Outcome::Removed, {}, {}};
}

}  // namespace tamsel
