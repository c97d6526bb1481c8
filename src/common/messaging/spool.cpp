/*
 * Keeps each perch's messages in a SQLite table in spool.db. Inserts take a writing hold on the
 * perch and set its has-messages marker. Drains select rows and mark them delivered inside one
 * immediate transaction. Peeks read rows without marking them, leaving that to mark_delivered.
 * Every drain and peek first purges rows whose positive lifetime has passed. Delivered rows stay
 * in the table, and the partial indexes keep them out of the pending lookups. Each *_at function
 * opens its own connection through open_spool_at, and the AgentId forms resolve the perch first.
 */
#include "common/messaging/spool.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_hold.hpp"
#include "common/perch/perch_path.hpp"
#include "base/time.hpp"

namespace tamsel {

using sqlite::Database;
using sqlite::DbError;
using sqlite::DbResult;

namespace {

// Deletes rows whose positive lifetime has passed; writes nothing when there
// are none.
sqlite::DbResult<void> purge_expired(sqlite::Database& db);

// insert always binds ttl_seconds 0, which purge_expired and the pending counts treat as never
// expiring.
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

// What the queries select, indexed apart from the history of delivered
// rows; created beside the table, whose own statement stays as it is.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0;"
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0";

// Delivered rows are marked, not deleted.
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// Each query selects the columns read_row reads, in its order.
constexpr std::string_view kUndelivered =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kUndeliveredNonDeferred =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "AND deferred = 0 ORDER BY id ASC";
// ?1 is the id the batch starts after, ?2 the row limit, ?3 one id left out. Ordering by id lets a
// caller resume from SpoolBatch::last.
constexpr std::string_view kBatch =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "AND id > ?1 AND id <> ?3 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kBatchNonDeferred =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "AND deferred = 0 AND id > ?1 AND id <> ?3 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kOne =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "AND id = ?1";
constexpr std::string_view kOneNonDeferred =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "AND deferred = 0 AND id = ?1";
// A check that something exists: one row at most, no count.
constexpr std::string_view kDeferredAfter =
    "SELECT 1 FROM messages WHERE delivered = 0 AND deferred = 1 AND id > ?1 LIMIT 1";
// INT64_MAX rather than the size_t maximum, so the value still fits when it is bound as a SQLite
// integer LIMIT.
constexpr std::size_t kEverything = static_cast<std::size_t>(INT64_MAX);
// The version of the table this program keeps in PRAGMA user_version.
constexpr std::int64_t kSchemaVersion = 1;

// The timestamp written into created_at and compared against lifetimes in purge and count.
std::int64_t now_seconds() {
  const std::int64_t now = now_epoch();
  if (now < 0) fatal("System clock before UNIX epoch");
  return now;
}

DbResult<void> insert(const std::filesystem::path& perch, std::string_view from_id,
                      std::string_view body, bool deferred) {
  // From before the perch is made until the row is committed, and the
  // spool closed, no removal takes the perch (perch_hold.hpp).
  auto hold = hold_perch_for_writing(perch);
  // A failed hold is mapped to DbError code 0, with the hold's message.
  if (!hold) return std::unexpected(DbError{0, hold.error().message});
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  // The deferred flag is written into the SQL text, so only the four placeholders are bound.
  auto stmt = db->prepare(deferred ? "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                     "deferred) VALUES (?1, ?2, ?3, ?4, 1)"
                                   : "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                     "deferred) VALUES (?1, ?2, ?3, ?4, 0)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, from_id).bind(2, body).bind(3, now_seconds()).bind(4, std::int64_t{0});
  if (auto r = stmt->run(); !r) return r;
  // Set only after the row is committed: a reader that sees the marker finds the row. If run
  // fails, no marker is set. The locals are destroyed in reverse order, so the spool closes before
  // the hold is released.
  set_has_messages_at(perch);
  return {};
}

// Both count queries use ?1 for now, which is bound here.
DbResult<std::int64_t> count(const std::filesystem::path& perch, std::string_view sql) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, now_seconds());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) always yields one row, so an empty result is reported as an error.
  if (!*row) return std::unexpected(DbError{0, "COUNT returned no row"});
  return stmt->column_int64(0).value_or(0);
}

// The statement is reset before each bind so that it can run again. The loop stops at the first
// failure, inside the caller's transaction, which is then not committed.
DbResult<void> mark(Database& db, const std::vector<SpoolRow>& rows) {
  auto stmt = db.prepare(kMarkDelivered);
  if (!stmt) return std::unexpected(stmt.error());
  for (const SpoolRow& row : rows) {
    stmt->reset();
    stmt->bind(1, row.id);
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

// The column order is the one every SELECT above uses: id, from_id, body, created_at, deferred.
std::optional<SpoolRow> read_row(const sqlite::Statement& row) {
  auto id = row.column_int64(0);
  auto from = row.column_text(1);
  auto body = row.column_text(2);
  auto created = row.column_int64(3);
  auto deferred = row.column_int64(4);
  // Any column that does not read drops the whole row.
  if (!id || !from || !body || !created || !deferred) return std::nullopt;
  return SpoolRow{*id, std::move(*from), std::move(*body), *created, *deferred != 0};
}

// One drain: purge, select, mark each selected row, commit; `limit_one`
// takes the first row only and fails when that row does not read.
DbResult<std::vector<SpoolRow>> drain(const std::filesystem::path& perch, std::string_view query,
                                      bool limit_one) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  // BEGIN IMMEDIATE takes the write lock before the select. Two drains at once cannot both select
  // the same undelivered rows; the second waits or fails.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());

  std::vector<SpoolRow> out;
  {
    auto select = db->prepare(query);
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto more = select->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto row = read_row(*select)) {
        out.push_back(std::move(*row));
      } else if (limit_one) {
        return std::unexpected(DbError{0, "spool row does not read"});
      }
      // limit_one stops after the first row even if the query has no LIMIT.
      if (limit_one) break;
    }
  }
  // Marking and commit happen only after the whole selection. Any earlier error returns before
  // commit, and nothing is marked.
  if (auto r = mark(*db, out); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return out;
}

// Every undelivered row, as one batch without limits.
DbResult<std::vector<SpoolRow>> peek(const std::filesystem::path& perch, bool deferred) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  // after 0 covers every row, since AUTOINCREMENT ids start at 1. No transaction is taken, so
  // purge_expired may write on its own.
  auto batch = peek_batch(*db, deferred, 0, kEverything, kEverything);
  if (!batch) return std::unexpected(batch.error());
  return std::move(batch->rows);
}

// Adds the columns an older spool lacks and records the version, once: the
// check and the change share one write transaction with any other opener.
DbResult<void> upgrade(Database& db) {
  // Both columns default to 0, so rows of an older spool read as undelivered and not deferred.
  static constexpr sqlite::AddedColumn kAdded[] = {
      {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
      {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"}};
  return sqlite::upgrade_table(db, "messages", kSchemaVersion, kAdded);
}

// Runs `op` on the perch of agent `id`.
template <class Op>
auto on_perch(const AgentId& id, Op op) -> decltype(op(std::filesystem::path())) {
  // A perch that does not resolve becomes a DbError with code 0.
  auto perch = resolve_perch_root(id);
  if (!perch) return std::unexpected(DbError{0, perch.error().message});
  return op(*perch);
}

DbResult<std::optional<SpoolRow>> first(DbResult<std::vector<SpoolRow>> drained) {
  if (!drained) return std::unexpected(drained.error());
  // Nothing drained is an empty optional, not an error.
  if (drained->empty()) return std::nullopt;
  return std::move(drained->front());
}

}  // namespace

DbResult<Database> open_spool_at(const std::filesystem::path& perch) {
  // The folders are made first, because SQLite creates the file but not its directories.
  if (auto ec = create_folders_durably(perch)) {
    return std::unexpected(DbError{0, perch.native() + ": " + ec.message()});
  }
  const std::filesystem::path file = perch / "spool.db";
  auto db = sqlite::open_shared(file, kCreateTable);
  if (!db) return db;
  // Prefixes errors after open with the spool file's name via sqlite::naming.
  auto named = [&](const DbError& error) {
    return std::unexpected(DbError{error.code, sqlite::naming(file, error)});
  };
  if (auto r = upgrade(*db); !r) return named(r.error());
  // Run on every open; IF NOT EXISTS makes repeats harmless.
  if (auto r = db->exec(kIndexes); !r) return named(r.error());
  return db;
}

namespace {

DbResult<void> purge_expired(Database& db) {
  // Looked for first: a delete takes the write lock even when it finds
  // nothing, and every peek purges.
  const std::int64_t now = now_seconds();
  {
    auto expired = db.prepare(
        "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 LIMIT 1");
    if (!expired) return std::unexpected(expired.error());
    expired->bind(1, now);
    auto any = expired->step();
    if (!any) return std::unexpected(any.error());
    // No expired row: return without writing or taking the lock.
    if (!*any) return {};
  }
  auto stmt =
      db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, now);
  return stmt->run();
}

}  // namespace

DbResult<void> spool_message_at(const std::filesystem::path& perch, std::string_view from_id,
                                std::string_view body) {
  return insert(perch, from_id, body, false);
}

DbResult<void> spool_message_deferred_at(const std::filesystem::path& perch,
                                         std::string_view from_id, std::string_view body) {
  return insert(perch, from_id, body, true);
}

DbResult<std::vector<SpoolRow>> peek_all_at(const std::filesystem::path& perch) {
  // true means deferred rows are included, not that only deferred rows are read.
  return peek(perch, true);
}

DbResult<std::vector<SpoolRow>> peek_non_deferred_at(const std::filesystem::path& perch) {
  return peek(perch, false);
}

DbResult<SpoolBatch> peek_batch(Database& spool, bool deferred, std::int64_t after,
                                std::size_t rows, TakeBytes bytes, std::int64_t except) {
  if (auto r = purge_expired(spool); !r) return std::unexpected(r.error());
  // kBatch applies no deferred filter; kBatchNonDeferred leaves deferred rows out.
  auto stmt = spool.prepare(deferred ? kBatch : kBatchNonDeferred);
  if (!stmt) return std::unexpected(stmt.error());
  // Rows passed over do not count against `rows`: where long ones may be
  // passed over (a bound on them, or a room that finds them too long), the
  // statement's own limit is no bound.
  const bool passes = bytes.long_from != TakeBytes{}.long_from || bytes.room != nullptr;
  const std::size_t limit = passes ? kEverything : rows;
  stmt->bind(1, after).bind(2, static_cast<std::int64_t>(std::min(limit, kEverything)));
  stmt->bind(3, except);
  // `last` starts at `after`. It moves to the id of each stepped row, even a passed or unreadable
  // one, so resuming from it never returns those rows again.
  SpoolBatch batch{{}, after, false};
  std::size_t seen = 0;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    ++seen;
    batch.last = stmt->column_int64(0).value_or(batch.last);
    bool go_on = true;
    if (auto row = read_row(*stmt)) {
      const TakeBytes::Step step = bytes.step(row->from_id, row->body);
      if (step == TakeBytes::Step::pass) {
        // Left where it waits, and not counted against the rows.
        --seen;
        batch.more = true;
        continue;
      }
      // Any step other than take keeps this row and then ends the batch.
      go_on = step == TakeBytes::Step::take;
      batch.rows.push_back(std::move(*row));
    }
    // `more` is set whenever the limit is reached, even if no rows remain. Example: rows 2 with
    // exactly two pending returns both with more true.
    if (seen == rows || !go_on) {
      batch.more = true;
      break;
    }
  }
  return batch;
}

DbResult<std::optional<SpoolRow>> peek_row(Database& spool, std::int64_t id, bool deferred) {
  if (auto r = purge_expired(spool); !r) return std::unexpected(r.error());
  auto stmt = spool.prepare(deferred ? kOne : kOneNonDeferred);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  // A row that does not read gives an empty optional, the same as a missing one.
  return read_row(*stmt);
}

// No purge here, so a deferred row past its lifetime still counts.
DbResult<bool> any_deferred_after(Database& spool, std::int64_t after) {
  auto stmt = spool.prepare(kDeferredAfter);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, after);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  return *found;
}

DbResult<void> mark_delivered(Database& spool, std::span<const std::int64_t> ids) {
  // Empty input returns without opening a transaction or taking the write lock.
  if (ids.empty()) return {};
  (void)spool.exec("PRAGMA synchronous = NORMAL");
  auto tx = sqlite::Transaction::begin_immediate(spool);
  if (!tx) return std::unexpected(tx.error());
  auto mark = spool.prepare(kMarkDelivered);
  if (!mark) return std::unexpected(mark.error());
  for (std::int64_t id : ids) {
    mark->reset();
    mark->bind(1, id);
    if (auto r = mark->run(); !r) return r;
  }
  return tx->commit();
}

DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch) {
  // A row counts while it is undelivered and either never expires (ttl <= 0) or has not yet passed
  // its lifetime.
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
  // Checked before open_spool_at, so an empty call never creates the perch folders.
  if (ids.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  return mark_delivered(*db, ids);
}

DbResult<std::optional<SpoolRow>> drain_one_at(const std::filesystem::path& perch) {
  // LIMIT 1 is added to the shared query text, so only the first undelivered row is selected.
  return first(drain(perch, std::string(kUndelivered) + " LIMIT 1", true));
}

DbResult<std::optional<SpoolRow>> drain_one_non_deferred_at(const std::filesystem::path& perch) {
  return first(drain(perch, std::string(kUndeliveredNonDeferred) + " LIMIT 1", true));
}

DbResult<std::vector<SpoolRow>> drain_all_at(const std::filesystem::path& perch) {
  return drain(perch, kUndelivered, false);
}

DbResult<std::vector<SpoolRow>> drain_non_deferred_at(const std::filesystem::path& perch) {
  return drain(perch, kUndeliveredNonDeferred, false);
}

DbResult<void> spool_message(const AgentId& id, std::string_view from_id, std::string_view body) {
  // on_perch resolves the agent's perch and passes any resolution error through as a DbError.
  return on_perch(id, [&](const auto& perch) { return spool_message_at(perch, from_id, body); });
}

DbResult<void> spool_message_deferred(const AgentId& id, std::string_view from_id,
                                      std::string_view body) {
  return on_perch(id,
                  [&](const auto& perch) { return spool_message_deferred_at(perch, from_id, body); });
}

// The *_at function is passed directly as the operation, since it already takes only the path.
DbResult<std::vector<SpoolRow>> peek_all(const AgentId& id) { return on_perch(id, peek_all_at); }

DbResult<std::int64_t> pending_count(const AgentId& id) { return on_perch(id, pending_count_at); }

DbResult<std::int64_t> pending_count_non_deferred(const AgentId& id) {
  return on_perch(id, pending_count_non_deferred_at);
}

DbResult<void> mark_delivered(const AgentId& id, std::span<const std::int64_t> ids) {
  return on_perch(id, [&](const auto& perch) { return mark_delivered_at(perch, ids); });
}

DbResult<std::optional<SpoolRow>> drain_one_non_deferred(const AgentId& id) {
  return on_perch(id, drain_one_non_deferred_at);
}

DbResult<std::vector<SpoolRow>> drain_all(const AgentId& id) { return on_perch(id, drain_all_at); }

}  // namespace tamsel
