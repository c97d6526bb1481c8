#include "tamsel/doctor/registry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "base/sqlite.hpp"
#include "platform/peer_user.hpp"
#include "platform/socket.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

struct RegistryRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// The registered process is a listener at the address: a loopback address
// whose listening socket the kernel shows in that process's hands. Nothing
// is dialled, so no port that someone else took since is ever touched.
bool answers(const RegistryRow& row) {
  auto parsed = platform::parse_socket_address(row.address);
  return parsed && platform::is_loopback(*parsed) &&
         platform::registered_process_listens(row.pid, *parsed);
}

// The rows of the registry, or the error that kept them from being read.
// A missing table reads as no table at all.
struct Reading {
  std::optional<std::vector<RegistryRow>> rows;  // nothing: no agents table
  std::optional<sqlite::DbError> error;           // the file could not be read
};

Reading read_registrations(const fs::path& file) {
  auto db = sqlite::Database::open(file);
  if (!db) return {std::nullopt, db.error()};
  // The WAL stays for the look-ups, as every other opener leaves it.
  db->keep_wal_between_connections();
  if (auto r = db->exec("PRAGMA busy_timeout=5000"); !r) return {std::nullopt, r.error()};
  auto stmt = db->prepare("SELECT id, address, pid FROM agents");
  if (!stmt) {
    // A lock that another process keeps on it is no missing table.
    if (sqlite::is_missing_table(stmt.error())) return {};
    return {std::nullopt, stmt.error()};
  }
  std::vector<RegistryRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return {std::nullopt, more.error()};
    if (!*more) break;
    auto id = stmt->column_text(0);
    auto address = stmt->column_text(1);
    auto pid = as_pid(stmt->column_int64(2));
    if (id && address && pid) rows.push_back({std::move(*id), std::move(*address), *pid});
  }
  return {std::move(rows), std::nullopt};
}

// The registry and its WAL moved aside, under the name it says: the live
// listeners put their rows back in a new one.
Result<std::string> set_aside(const fs::path& file) {
  return reached_without_links(tamselery_dir(), file) ? move_database_aside(file)
                                                      : fail("reached through a link");
}

DiagResult unreadable(const fs::path& file, const sqlite::DbError& error, bool fix) {
  if (!sqlite::is_unreadable_database(error)) {
    return {"registry", DiagStatus::Fail, "cannot open registry: " + error.message};
  }
  if (!fix) {
    return {"registry", DiagStatus::Fail,
            fmt::format("cannot open registry: {} (pass --fix to move it aside)", error.message)};
  }
  auto moved = set_aside(file);
  if (!moved) {
    return {"registry", DiagStatus::Fail,
            fmt::format("cannot open registry: {} -- move aside failed: {}", error.message,
                        moved.error().message)};
  }
  return {"registry", DiagStatus::Warn,
          fmt::format("cannot open registry: {} -- moved aside to {}", error.message, *moved)};
}

// The rows, each process looked at; --fix removes those of dead ones.
DiagResult check_rows(const fs::path& root, const fs::path& file, bool fix) {
  Reading reading = read_registrations(file);
  if (reading.error) return unreadable(file, *reading.error, fix);
  if (!reading.rows) return {"registry", DiagStatus::Pass, "empty registry (no agents table)"};
  if (reading.rows->empty()) return {"registry", DiagStatus::Pass, "no entries"};

  std::size_t alive = 0;
  std::vector<const RegistryRow*> dead;
  for (const RegistryRow& row : *reading.rows) {
    if (!is_process_alive(row.pid)) {
      dead.push_back(&row);  // stale whatever the address says: nothing is dialled for it
    } else if (answers(row)) {
      ++alive;
    }
  }
  const std::size_t stale = reading.rows->size() - alive;
  if (stale == 0) return {"registry", DiagStatus::Pass, fmt::format("{} entries, all healthy", alive)};
  if (!fix) return {"registry", DiagStatus::Warn, fmt::format("{} alive, {} stale", alive, stale)};
  for (const RegistryRow* row : dead) {
    if (!unregister_row(row->id, row->pid, root)) break;
  }
  return {"registry", DiagStatus::Warn, fmt::format("{} alive, {} stale -- cleaned", alive, stale)};
}

constexpr std::string_view kHalfMade =
    "half-made: a process writing it died part-way, and look-ups cannot read it read-only";

// The look-ups cannot read it read-only: its WAL holds the header of a
// commit that never came (sqlite::is_half_made_wal).
bool half_made(const fs::path& file) {
  auto look = sqlite::Database::open_read_only(file);
  if (look || !sqlite::is_half_made_wal(look.error())) return false;
  // A reader that sleeps not at all may also give up on a registry in
  // order that another connection holds for a moment (a checkpoint): a
  // second look a moment later tells the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  look = sqlite::Database::open_read_only(file);
  return !look && sqlite::is_half_made_wal(look.error());
}

// Mends the registry as a look-up does, and looks again: nothing once the
// look-ups read it read-only, else why not.
std::optional<std::string> mend(const fs::path& file) {
  if (auto mended = sqlite::Database::open_mended(file); !mended) return mended.error().message;
  auto look = sqlite::Database::open_read_only(file);
  if (!look) return look.error().message;
  return std::nullopt;
}

}  // namespace

DiagResult check_registry(bool fix) {
  const fs::path root = tamselery_dir();
  const fs::path file = root / ".registry";
  if (!exists_no_follow(file)) {
    return {"registry", DiagStatus::Pass, "no registry database (normal if never used TCP)"};
  }
  // The look-ups' own road first: a connection that writes, as the rows
  // are read, would read a half-made registry and say nothing.
  if (!half_made(file)) return check_rows(root, file, fix);
  if (!fix) {
    return {"registry", DiagStatus::Fail, fmt::format("{} (pass --fix to mend it)", kHalfMade)};
  }
  if (auto failed = mend(file)) {
    // Only where what the WAL lies over does not read either does the file
    // go aside, as one that is no database does; a lock, or a disk that
    // cannot be written, leaves it as it is.
    const Reading reading = read_registrations(file);
    if (!reading.error || !sqlite::is_unreadable_database(*reading.error)) {
      return {"registry", DiagStatus::Fail, fmt::format("{} -- mend failed: {}", kHalfMade, *failed)};
    }
    auto moved = set_aside(file);
    if (!moved) {
      return {"registry", DiagStatus::Fail,
              fmt::format("{} -- mend failed: {}; move aside failed: {}", kHalfMade, *failed,
                          moved.error().message)};
    }
    return {"registry", DiagStatus::Warn,
            fmt::format("{} -- mend failed: {}; moved aside to {}", kHalfMade, *failed, *moved)};
  }
  const DiagResult rows = check_rows(root, file, fix);
  return {"registry", rows.status == DiagStatus::Fail ? DiagStatus::Fail : DiagStatus::Warn,
          fmt::format("{} -- mended; {}", kHalfMade, rows.detail)};
}

}  // namespace tamsel
