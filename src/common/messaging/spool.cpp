#include "common/messaging/spool.hpp"

#include <system_error>

#include "common/base/error.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/base/time.hpp"

namespace tamsel {

using sqlite::Database;
using sqlite::DbError;
using sqlite::DbResult;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kUndelivered =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kUndeliveredNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

std::int64_t now_seconds() {
  const std::int64_t now = now_epoch();
  if (now < 0) fatal("System clock before UNIX epoch");
  return now;
}

DbResult<void> insert(const std::filesystem::path& perch, std::string_view from_id,
                      std::string_view body, bool deferred) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(deferred ? "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                     "deferred) VALUES (?1, ?2, ?3, ?4, 1)"
                                   : "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                     "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, from_id).bind(2, body).bind(3, now_seconds()).bind(4, std::int64_t{0});
  if (auto r = stmt->run(); !r) return r;
  set_has_messages_at(perch);
  return {};
}

DbResult<std::int64_t> count(const std::filesystem::path& perch, std::string_view sql) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, now_seconds());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{0, "COUNT returned no row"});
  return stmt->column_int64(0).value_or(0);
}

// One drain: purge, select, mark each selected row, commit; `limit_one`
// takes the first row only and fails when that row does not read. `emit`
// turns a read row into the drain's result.
template <class T, class Emit>
DbResult<std::vector<T>> drain(const std::filesystem::path& perch, std::string_view query,
                               bool limit_one, Emit emit) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());

  std::vector<std::int64_t> ids;
  std::vector<T> out;
  {
    auto select = db->prepare(query);
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto more = select->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto id = select->column_int64(0);
      auto value = emit(*select);
      if (id && value) {
        ids.push_back(*id);
        out.push_back(std::move(*value));
      } else if (limit_one) {
        return std::unexpected(DbError{0, "spool row does not read"});
      }
      if (limit_one) break;
    }
  }
  auto mark = db->prepare(kMarkDelivered);
  if (!mark) return std::unexpected(mark.error());
  for (std::int64_t id : ids) {
    mark->reset();
    mark->bind(1, id);
    if (auto r = mark->run(); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return out;
}

std::optional<std::string> read_drained_text(const sqlite::Statement& row) {
  auto from = row.column_text(1);
  auto body = row.column_text(2);
  if (!from || !body) return std::nullopt;
  return drained_text(*from, *body);
}

// Runs `op` on the perch of agent `id`.
template <class Op>
auto on_perch(std::string_view id, Op op) -> decltype(op(std::filesystem::path())) {
  auto perch = resolve_perch_root(id);
  if (!perch) return std::unexpected(DbError{0, perch.error().message});
  return op(*perch);
}

DbResult<std::optional<std::string>> first(DbResult<std::vector<std::string>> drained) {
  if (!drained) return std::unexpected(drained.error());
  if (drained->empty()) return std::nullopt;
  return std::move(drained->front());
}

}  // namespace

std::string drained_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text = "__REPLY_TO__:";
  text.append(from_id).append("\n").append(body);
  return text;
}

DbResult<Database> open_spool_at(const std::filesystem::path& perch) {
  std::error_code ec;
  std::filesystem::create_directories(perch, ec);
  if (ec) return std::unexpected(DbError{0, ec.message()});
  auto db = sqlite::open_shared(perch / "spool.db", kCreateTable);
  if (!db) return db;
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

DbResult<void> purge_expired(Database& db) {
  auto stmt =
      db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, now_seconds());
  return stmt->run();
}

DbResult<void> spool_message_at(const std::filesystem::path& perch, std::string_view from_id,
                                std::string_view body) {
  return insert(perch, from_id, body, false);
}

DbResult<void> spool_message_deferred_at(const std::filesystem::path& perch,
                                         std::string_view from_id, std::string_view body) {
  return insert(perch, from_id, body, true);
}

DbResult<std::vector<SpoolRow>> peek_all_at(const std::filesystem::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  auto stmt = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<SpoolRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;  // a failing step ends the list with what was read
    auto id = stmt->column_int64(0);
    auto from = stmt->column_text(1);
    auto body = stmt->column_text(2);
    auto created = stmt->column_int64(3);
    if (id && from && body && created) rows.push_back({*id, *from, *body, *created});
  }
  return rows;
}

DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch) {
  return count(perch,
               "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
               "created_at + ttl_seconds >= ?1)");
}

DbResult<std::int64_t> pending_count_non_deferred_at(const std::filesystem::path& perch) {
  return count(perch,
               "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
               "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
}

DbResult<void> mark_delivered_at(const std::filesystem::path& perch,
                                 std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  auto mark = db->prepare(kMarkDelivered);
  if (!mark) return std::unexpected(mark.error());
  for (std::int64_t id : ids) {
    mark->reset();
    mark->bind(1, id);
    if (auto r = mark->run(); !r) return r;
  }
  return tx->commit();
}

DbResult<std::optional<std::string>> drain_one_at(const std::filesystem::path& perch) {
  return first(drain<std::string>(perch, std::string(kUndelivered) + " LIMIT 1", true,
                                  read_drained_text));
}

DbResult<std::optional<std::string>> drain_one_non_deferred_at(const std::filesystem::path& perch) {
  return first(drain<std::string>(perch, std::string(kUndeliveredNonDeferred) + " LIMIT 1", true,
                                  read_drained_text));
}

DbResult<std::vector<std::string>> drain_all_at(const std::filesystem::path& perch) {
  return drain<std::string>(perch, kUndelivered, false, read_drained_text);
}

DbResult<std::vector<std::string>> drain_non_deferred_at(const std::filesystem::path& perch) {
  return drain<std::string>(perch, kUndeliveredNonDeferred, false, read_drained_text);
}

DbResult<std::vector<SpooledMessage>> drain_non_deferred_with_metadata_at(
    const std::filesystem::path& perch) {
  return drain<SpooledMessage>(
      perch,
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
      "ORDER BY id ASC",
      false, [](const sqlite::Statement& row) -> std::optional<SpooledMessage> {
        auto from = row.column_text(1);
        auto body = row.column_text(2);
        auto created = row.column_int64(3);
        if (!from || !body || !created) return std::nullopt;
        return SpooledMessage{*from, *body, *created};
      });
}

DbResult<void> spool_message(std::string_view id, std::string_view from_id,
                             std::string_view body) {
  return on_perch(id, [&](const auto& perch) { return spool_message_at(perch, from_id, body); });
}

DbResult<void> spool_message_deferred(std::string_view id, std::string_view from_id,
                                      std::string_view body) {
  return on_perch(id,
                  [&](const auto& perch) { return spool_message_deferred_at(perch, from_id, body); });
}

DbResult<std::vector<SpoolRow>> peek_all(std::string_view id) { return on_perch(id, peek_all_at); }

DbResult<std::int64_t> pending_count(std::string_view id) {
  return on_perch(id, pending_count_at);
}

DbResult<std::int64_t> pending_count_non_deferred(std::string_view id) {
  return on_perch(id, pending_count_non_deferred_at);
}

DbResult<void> mark_delivered(std::string_view id, std::span<const std::int64_t> ids) {
  return on_perch(id, [&](const auto& perch) { return mark_delivered_at(perch, ids); });
}

DbResult<std::optional<std::string>> drain_one(std::string_view id) {
  return on_perch(id, drain_one_at);
}

DbResult<std::optional<std::string>> drain_one_non_deferred(std::string_view id) {
  return on_perch(id, drain_one_non_deferred_at);
}

DbResult<std::vector<std::string>> drain_all(std::string_view id) {
  return on_perch(id, drain_all_at);
}

DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id) {
  return on_perch(id, drain_non_deferred_at);
}

DbResult<std::vector<SpooledMessage>> drain_non_deferred_with_metadata(std::string_view id) {
  return on_perch(id, drain_non_deferred_with_metadata_at);
}

}  // namespace tamsel
