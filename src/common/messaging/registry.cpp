#include "common/messaging/registry.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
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

// The version of the table this program keeps in PRAGMA user_version.
constexpr std::int64_t kSchemaVersion = 1;

// Adds the column an older table lacks and records the version, once: the
// check and the change share one write transaction with any other opener.
// The table's own statement stays as it is, for the openers of older
// versions, which name the columns they write.
DbResult<void> upgrade(Database& db) {
  static constexpr sqlite::AddedColumn kAdded[] = {
      {"asks", "ALTER TABLE agents ADD COLUMN asks INTEGER NOT NULL DEFAULT 0"}};
  return sqlite::upgrade_table(db, "agents", kSchemaVersion, kAdded);
}

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

DbResult<Database> open_registry(const std::filesystem::path& dir) {
  auto db = sqlite::open_shared(dir / ".registry", kCreateTable);
  if (!db) return db;
  // A registration names a running process, and no process outlives a
  // power loss: its commits need not reach the disk before the call returns.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  if (auto r = upgrade(*db); !r) return std::unexpected(r.error());
  return db;
}

DbResult<void> register_agent(const AgentId& id, std::string_view address,
                              const std::filesystem::path& dir, bool asks) {
  return register_agent(id, address, platform::current_pid(), dir, asks);
}

DbResult<void> register_agent(const AgentId& id, std::string_view address, std::uint32_t pid,
                              const std::filesystem::path& dir, bool asks) {
  return put_registration(id, Registration{std::string(address), pid, format_timestamp(), asks},
                          dir);
}

DbResult<void> put_registration(const AgentId& id, const Registration& row,
                                const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(
      "INSERT OR REPLACE INTO agents (id, address, pid, started, asks) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id.str()).bind(2, row.address).bind(3, std::int64_t{row.pid}).bind(4, row.started);
  stmt->bind(5, std::int64_t{row.asks ? 1 : 0});
  return stmt->run();
}

DbResult<void> unregister_agent(const AgentId& id, std::uint32_t pid,
                                const std::filesystem::path& dir) {
  return unregister_row(id.str(), pid, dir);
}

DbResult<void> unregister_row(std::string_view row_id, std::uint32_t pid,
                              const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row_id).bind(2, static_cast<std::int64_t>(pid));
  return stmt->run();
}

DbResult<void> unregister_stale(const AgentId& id, const Registration& stale,
                                const std::filesystem::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id.str()).bind(2, std::int64_t{stale.pid}).bind(3, stale.address);
  return stmt->run();
}

std::optional<Registration> lookup_agent(const AgentId& id, const std::filesystem::path& dir) {
  auto db = Database::open_to_look_up(dir / ".registry");
  if (!db) return std::nullopt;
  auto stmt = db->prepare("SELECT address, pid, started, asks FROM agents WHERE id = ?1");
  // A table no opener of this version has brought up to date has no such
  // column: none of its listeners asks.
  const bool has_asks = stmt.has_value();
  if (!has_asks) stmt = db->prepare("SELECT address, pid, started FROM agents WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, id.str());
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto address = stmt->column_text(0);
  auto pid = as_pid(stmt->column_int64(1));
  if (!address || !pid) return std::nullopt;
  const bool asks = has_asks && stmt->column_int64(3).value_or(0) != 0;
  return Registration{std::move(*address), *pid, stmt->column_text(2).value_or(""), asks};
}

namespace {

// Each row's id and process id in row order; rows that do not read are
// passed over.
void for_each_row(Database& registry,
                  const std::function<void(std::string id, std::uint32_t pid)>& visit) {
  auto stmt = registry.prepare("SELECT id, pid FROM agents");
  if (!stmt) return;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto id = stmt->column_text(0);
    auto pid = as_pid(stmt->column_int64(1));
    if (id && pid) visit(std::move(*id), *pid);
  }
}

}  // namespace

std::map<std::string, std::uint32_t, std::less<>> registered_pids(const std::filesystem::path& dir) {
  std::map<std::string, std::uint32_t, std::less<>> rows;
  auto db = Database::open_to_look_up(dir / ".registry");
  if (!db) return rows;
  for_each_row(*db, [&](std::string id, std::uint32_t pid) { rows.emplace(std::move(id), pid); });
  return rows;
}

std::vector<std::string> dead_agent_ids(Database& registry) {
  std::vector<std::string> dead;
  for_each_row(registry, [&](std::string id, std::uint32_t pid) {
    if (!platform::is_process_alive(pid)) dead.push_back(std::move(id));
  });
  return dead;
}

}  // namespace tamsel
