#pragma once
// The per-perch message spool: <perch>/spool.db holds the messages that were
// not handed to a waiting listener. Rows are never deleted on delivery, only
// marked; every operation opens its own connection and closes it again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "common/messaging/take_bytes.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool deferred = false;  // for the hooks alone
  friend bool operator==(const SpoolRow&, const SpoolRow&) = default;
};

// Creates the perch folder when missing, opens (or creates) spool.db in WAL
// mode with a 5 s busy time-out, and brings the table up to date: a spool
// older than the delivered and deferred columns gains them, once, and every
// spool has the partial indexes its queries use (the undelivered rows; the
// rows with a lifetime), so that no query reads the delivered history.
// Folders it creates are flushed into their parents.
sqlite::DbResult<sqlite::Database> open_spool_at(const std::filesystem::path& perch);

// Stores a message, then sets the perch's .has-messages marker, holding the
// perch against its removal meanwhile (perch_hold.hpp).
sqlite::DbResult<void> spool_message_at(const std::filesystem::path& perch, std::string_view from_id,
                                        std::string_view body);
// The same for a message that only the hooks' drain_all delivers.
sqlite::DbResult<void> spool_message_deferred_at(const std::filesystem::path& perch,
                                                 std::string_view from_id, std::string_view body);

// The undelivered rows in order, nothing marked; the second form leaves the
// deferred ones out.
sqlite::DbResult<std::vector<SpoolRow>> peek_all_at(const std::filesystem::path& perch);
sqlite::DbResult<std::vector<SpoolRow>> peek_non_deferred_at(const std::filesystem::path& perch);
sqlite::DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch);
sqlite::DbResult<std::int64_t> pending_count_non_deferred_at(const std::filesystem::path& perch);
// Marks every listed row delivered, or none of them. A mark is not flushed
// to the disk at once: the worst a power loss can do is repeat a message.
sqlite::DbResult<void> mark_delivered_at(const std::filesystem::path& perch,
                                         std::span<const std::int64_t> ids);

// One bounded batch of undelivered rows.
struct SpoolBatch {
  std::vector<SpoolRow> rows;
  std::int64_t last = 0;  // where the next batch goes on (rows that do not read included)
  bool more = false;      // cut short by a limit: more may follow
};
// On an open spool, after a purge: up to `rows` undelivered rows with an id
// above `after`, in order, ending with the first whose texts bring the
// batch to `bytes` or more (take_bytes.hpp: a long one may not count, and
// one passed over is left out, uncounted, with `more` set). With
// `deferred`, the rows for the hooks alone come too. Rows that do not read
// are left out, and so is row `except` (0: none); a failing step ends the
// batch with what was read.
sqlite::DbResult<SpoolBatch> peek_batch(sqlite::Database& spool, bool deferred, std::int64_t after,
                                        std::size_t rows, TakeBytes bytes,
                                        std::int64_t except = 0);
// On an open spool, after a purge: row `id` while it is undelivered (and,
// without `deferred`, not for the hooks alone); nothing when it is not, or
// does not read.
sqlite::DbResult<std::optional<SpoolRow>> peek_row(sqlite::Database& spool, std::int64_t id,
                                                   bool deferred);
// On an open spool: an undelivered row for the hooks alone waits with an id
// above `after`.
sqlite::DbResult<bool> any_deferred_after(sqlite::Database& spool, std::int64_t after);
// mark_delivered_at on an open spool, which it leaves set not to flush its
// commits one by one.
sqlite::DbResult<void> mark_delivered(sqlite::Database& spool, std::span<const std::int64_t> ids);

// Drains select and mark their rows in one write transaction: a failed drain
// marks nothing, and two drains never hand out the same row. A drained row
// counts as delivered before its caller has done anything with it; callers
// that must not lose one peek, deliver, then mark.
sqlite::DbResult<std::optional<SpoolRow>> drain_one_at(const std::filesystem::path& perch);
// One non-deferred row; the rest stay queued.
sqlite::DbResult<std::optional<SpoolRow>> drain_one_non_deferred_at(
    const std::filesystem::path& perch);
sqlite::DbResult<std::vector<SpoolRow>> drain_all_at(const std::filesystem::path& perch);
sqlite::DbResult<std::vector<SpoolRow>> drain_non_deferred_at(const std::filesystem::path& perch);

// The same operations addressed by agent id; the perch is resolved first
// (nested under the parent for psyche and worker ids).
sqlite::DbResult<void> spool_message(const AgentId& id, std::string_view from_id,
                                     std::string_view body);
sqlite::DbResult<void> spool_message_deferred(const AgentId& id, std::string_view from_id,
                                              std::string_view body);
sqlite::DbResult<std::vector<SpoolRow>> peek_all(const AgentId& id);
sqlite::DbResult<std::int64_t> pending_count(const AgentId& id);
sqlite::DbResult<std::int64_t> pending_count_non_deferred(const AgentId& id);
sqlite::DbResult<void> mark_delivered(const AgentId& id, std::span<const std::int64_t> ids);
sqlite::DbResult<std::optional<SpoolRow>> drain_one_non_deferred(const AgentId& id);
sqlite::DbResult<std::vector<SpoolRow>> drain_all(const AgentId& id);

}  // namespace tamsel
