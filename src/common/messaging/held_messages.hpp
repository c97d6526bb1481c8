#pragma once
// What a perch still holds for its agent: undelivered rows in its spool and
// files in its inbox. A repair that would remove a perch, or empty its
// inbox, asks first, and leaves alone whatever holds a message.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tamsel {

struct HeldMessages {
  std::uint64_t spooled = 0;      // undelivered spool rows
  std::uint64_t inbox_files = 0;  // entries of the inbox folder
  bool unreadable = false;        // a spool that is there but does not read: it may hold some
  bool folder_unreadable = false;  // the perch's folder or its inbox does not read: likewise

  bool any() const { return spooled > 0 || inbox_files > 0 || unreadable || folder_unreadable; }
  HeldMessages& operator+=(const HeldMessages& other) {
    spooled += other.spooled;
    inbox_files += other.inbox_files;
    unreadable = unreadable || other.unreadable;
    folder_unreadable = folder_unreadable || other.folder_unreadable;
    return *this;
  }
  // "3 undelivered messages", "1 inbox file", "a spool that does not read",
  // "a folder that does not read", joined by ", ".
  std::string describe() const;
};

// The messages `perch` holds. The spool is read only where a spool.db (or
// its WAL) is there, so no spool is made; an inbox reached through a link
// counts as holding none of this perch's. A perch or inbox folder that this
// user may not list is not known to hold nothing (folder_unreadable).
HeldMessages held_messages(const std::filesystem::path& perch);

}  // namespace tamsel
