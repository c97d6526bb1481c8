#include "support/half_made.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"

namespace tamsel::test {

void leave_half_made(const std::filesystem::path& file, HalfMade how) {
  {
    auto db = sqlite::open_shared(file, "SELECT 1");
    if (!db) throw std::runtime_error(db.error().message);
    // One commit more gives the WAL a header and a frame, and the
    // checkpoint puts every commit into the file, where the header's
    // salts alone do not reach.
    auto version = db->user_version();
    if (!version || !db->set_user_version(*version) ||
        !db->exec("PRAGMA wal_checkpoint(PASSIVE)")) {
      throw std::runtime_error("cannot write " + file.native());
    }
  }
  const std::filesystem::path wal = file.native() + "-wal";
  if (how == HalfMade::HeaderAlone) {
    std::filesystem::resize_file(wal, 32);  // the header's length
  } else {
    // Its first 8 bytes lost (the magic number and the version): the
    // frames behind it are no WAL's, its salts still there.
    std::fstream out(wal, std::ios::in | std::ios::out | std::ios::binary);
    out.write("\0\0\0\0\0\0\0\0", 8);
    if (!out) throw std::runtime_error("cannot tear " + wal.native());
  }
}

}  // namespace tamsel::test
