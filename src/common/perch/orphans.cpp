/*
 * Takes a perch offline by deleting its marker files, ignoring every error.
 */
#include "common/perch/orphans.hpp"

#include <system_error>

#include "base/dir_listing.hpp"

namespace tamsel {

namespace fs = std::filesystem;

void soft_stop_perch(const fs::path& perch) {
  std::error_code ec;
  for (const char* marker :
       {"ready", "poison", ".idle-ready", ".has-messages", ".has-messages-taken"}) {
    fs::path path = perch / marker;
    // A real directory that bears a marker's name is left in place.
    if (!is_real_directory(path)) fs::remove(path, ec);
  }
}

}  // namespace tamsel
