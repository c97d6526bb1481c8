#include "common/messaging/registry.hpp"

#include <limits>

#include "common/base/time.hpp"
#include "platform/process.hpp"

namespace tamsel {

using sqlite::Database;
using sqlite::DbResult;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Runs a one-column lookup of `id` and reads the first row with `read`.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  auto stmt = db->prepare(sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

}  // namespace

DbResult<Database> open_registry(const std::filesystem::path& dir) {
  return sqlite::open_shared(dir / ".registry", kCreateTable);
}

DbResult<void> register_agent(std::string_view id, std::string_view address,
                              const std::filesystem::path& dir) {
  return register_agent(id, address, platform::current_pid(), dir);
}

DbResult<void> register_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                              const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt =
      db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).bind(4, format_timestamp());
  return stmt->run();
}

DbResult<void> unregister_agent(std::string_view id, std::uint32_t pid,
                                const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id).bind(2, static_cast<std::int64_t>(pid));
  return stmt->run();
}

std::optional<std::string> lookup_agent_address(std::string_view id,
                                                const std::filesystem::path& dir) {
  return lookup("SELECT address FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) { return row.column_text(0); });
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view id,
                                              const std::filesystem::path& dir) {
  return lookup("SELECT pid FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) { return as_pid(row.column_int64(0)); });
}

std::vector<std::string> dead_agent_ids(Database& registry) {
  std::vector<std::string> dead;
  auto stmt = registry.prepare("SELECT id, pid FROM agents");
  if (!stmt) return dead;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto id = stmt->column_text(0);
    auto pid = as_pid(stmt->column_int64(1));
    if (id && pid && !platform::is_process_alive(*pid)) dead.push_back(std::move(*id));
  }
  return dead;
}

}  // namespace tamsel
