#pragma once
// The agent registry, <perch root>/.registry: one row per listening agent
// with the address it listens on, its process id, when it registered and
// whether it asks the sender before it takes a message (frame.hpp). Every
// operation opens its own connection and closes it before returning.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

// Opens (or creates) the registry in `dir` in WAL mode with a 5 s busy
// time-out and its table in place: a table older than the column that says
// whether a listener asks gains it, once, and its rows say no. Its WAL
// files stay when it closes, for the readers of lookup_agent; its commits
// are not flushed one by one.
sqlite::DbResult<sqlite::Database> open_registry(const std::filesystem::path& dir);

// Records `address` (such as "127.0.0.1:40123") under `id` with this
// process's id and the local time, replacing an earlier row of the id;
// `asks` says the listener there asks before it takes a message.
sqlite::DbResult<void> register_agent(const AgentId& id, std::string_view address,
                                      const std::filesystem::path& dir, bool asks = false);

// The same with the process id given: puts back the registration of a
// listener that another process had taken over for a while.
sqlite::DbResult<void> register_agent(const AgentId& id, std::string_view address,
                                      std::uint32_t pid, const std::filesystem::path& dir,
                                      bool asks = false);

// Removes the row of `id` only while it still holds `pid`, so that a
// registration made by another process in the meantime survives.
sqlite::DbResult<void> unregister_agent(const AgentId& id, std::uint32_t pid,
                                        const std::filesystem::path& dir);

// The same for a row as the registry holds it, whatever its id says: the
// clean-up of rows that something else may have written. The id is only
// ever a bound value.
sqlite::DbResult<void> unregister_row(std::string_view row_id, std::uint32_t pid,
                                      const std::filesystem::path& dir);

// One agent's row.
struct Registration {
  std::string address;
  std::uint32_t pid = 0;
  std::string started;
  // The listener asks the sender before it takes a message; a listener of
  // an older version, or a registry none of this version has opened to
  // write, says no.
  bool asks = false;
  friend bool operator==(const Registration&, const Registration&) = default;
};

// Writes `row` under `id` as it stands, its `started` too, replacing an
// earlier row of the id: a listener's own row put back whole, or one that
// another process had taken over for a while.
sqlite::DbResult<void> put_registration(const AgentId& id, const Registration& row,
                                        const std::filesystem::path& dir);

// The row of `id`, read without writing anything while the registry is in
// order (a full or read-only disk does not stop it); one that a listener
// killed on its way left half-made is read at once, and made whole on the
// way (Database::open_to_look_up). Nothing when there is no row or it
// cannot be read.
std::optional<Registration> lookup_agent(const AgentId& id, const std::filesystem::path& dir);

// Every row's id with its process id, read at once as lookup_agent reads
// one; empty when the registry cannot be read, and a row that does not read
// is passed over.
std::map<std::string, std::uint32_t, std::less<>> registered_pids(const std::filesystem::path& dir);

// Removes the row of `id` only while it is still `stale`: the same process
// at the same address. A registration made since is kept.
sqlite::DbResult<void> unregister_stale(const AgentId& id, const Registration& stale,
                                        const std::filesystem::path& dir);

// The ids whose registered process is no longer alive, in row order; rows
// that do not read are passed over.
std::vector<std::string> dead_agent_ids(sqlite::Database& registry);

}  // namespace tamsel
