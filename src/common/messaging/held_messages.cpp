/*
 * Counts what a perch still holds, from the entries of its inbox and the pending rows of its
 * spool, and marks as unreadable any place it cannot look into. describe turns the counts into one
 * phrase.
 */
#include "common/messaging/held_messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/messaging/spool.hpp"
#include "common/perch/perch_path.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Example: 1 gives "1 inbox file" and 3 gives "3 inbox files".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string HeldMessages::describe() const {
  std::vector<std::string> parts;
  if (spooled > 0) parts.push_back(counted(spooled, "undelivered message", "undelivered messages"));
  if (inbox_files > 0) parts.push_back(counted(inbox_files, "inbox file", "inbox files"));
  if (unreadable) parts.emplace_back("a spool that does not read");
  if (folder_unreadable) parts.emplace_back("a folder that does not read");
  // When nothing is held, the parts join to an empty string.
  return fmt::format("{}", fmt::join(parts, ", "));
}

HeldMessages held_messages(const fs::path& perch) {
  HeldMessages held;
  if (is_real_directory(perch) && !folder_reads(perch)) {
    held.folder_unreadable = true;
    // The perch cannot be listed, so nothing under it is looked at.
    return held;
  }
  const fs::path inbox = inbox_dir_at(perch);
  if (is_real_directory(inbox)) {
    if (!folder_reads(inbox)) held.folder_unreadable = true;
    // Every entry counts, whatever its name or type.
    for_each_dir_entry(inbox, [&](const fs::directory_entry&) { ++held.inbox_files; });
  }
  const fs::path spool = perch / "spool.db";
  if (exists_no_follow(spool) || exists_no_follow(perch / "spool.db-wal")) {
    auto pending = pending_count_at(perch);
    // A count that fails may still hide rows, so the spool is marked unreadable rather than taken
    // as holding none.
    if (!pending) {
      held.unreadable = true;
    } else if (*pending > 0) {
      held.spooled = static_cast<std::uint64_t>(*pending);
    }
  }
  return held;
}

}  // namespace tamsel
