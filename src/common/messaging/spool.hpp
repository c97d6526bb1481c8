#pragma once
// The per-perch message spool: <perch>/spool.db holds the messages that were
// not handed to a waiting listener. Rows are never deleted on delivery, only
// marked; every operation opens its own connection and closes it again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/sqlite.hpp"

namespace tamsel {

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  friend bool operator==(const SpoolRow&, const SpoolRow&) = default;
};

// A drained row with its metadata and no framing.
struct SpooledMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  friend bool operator==(const SpooledMessage&, const SpooledMessage&) = default;
};

// The text a drain hands out: "__REPLY_TO__:<from>\n<body>", or the body
// alone for an anonymous message.
std::string drained_text(std::string_view from_id, std::string_view body);

// Creates the perch folder when missing, opens (or creates) spool.db in WAL
// mode with a 5 s busy time-out, and brings the table up to date.
sqlite::DbResult<sqlite::Database> open_spool_at(const std::filesystem::path& perch);
// Deletes rows whose positive lifetime has passed.
sqlite::DbResult<void> purge_expired(sqlite::Database& db);

// Stores a message, then sets the perch's .has-messages marker.
sqlite::DbResult<void> spool_message_at(const std::filesystem::path& perch, std::string_view from_id,
                                        std::string_view body);
// The same for a message that only the hooks' drain_all delivers.
sqlite::DbResult<void> spool_message_deferred_at(const std::filesystem::path& perch,
                                                 std::string_view from_id, std::string_view body);

sqlite::DbResult<std::vector<SpoolRow>> peek_all_at(const std::filesystem::path& perch);
sqlite::DbResult<std::int64_t> pending_count_at(const std::filesystem::path& perch);
sqlite::DbResult<std::int64_t> pending_count_non_deferred_at(const std::filesystem::path& perch);
// Marks every listed row delivered, or none of them.
sqlite::DbResult<void> mark_delivered_at(const std::filesystem::path& perch,
                                         std::span<const std::int64_t> ids);

// Drains select and mark their rows in one write transaction: a failed drain
// marks nothing, and two drains never hand out the same row.
sqlite::DbResult<std::optional<std::string>> drain_one_at(const std::filesystem::path& perch);
// One non-deferred row, for a one-shot listener; the rest stay queued.
sqlite::DbResult<std::optional<std::string>> drain_one_non_deferred_at(
    const std::filesystem::path& perch);
sqlite::DbResult<std::vector<std::string>> drain_all_at(const std::filesystem::path& perch);
sqlite::DbResult<std::vector<std::string>> drain_non_deferred_at(const std::filesystem::path& perch);
sqlite::DbResult<std::vector<SpooledMessage>> drain_non_deferred_with_metadata_at(
    const std::filesystem::path& perch);

// The same operations addressed by agent id; the perch is resolved first
// (nested under the parent for psyche and worker ids).
sqlite::DbResult<void> spool_message(std::string_view id, std::string_view from_id,
                                     std::string_view body);
sqlite::DbResult<void> spool_message_deferred(std::string_view id, std::string_view from_id,
                                              std::string_view body);
sqlite::DbResult<std::vector<SpoolRow>> peek_all(std::string_view id);
sqlite::DbResult<std::int64_t> pending_count(std::string_view id);
sqlite::DbResult<std::int64_t> pending_count_non_deferred(std::string_view id);
sqlite::DbResult<void> mark_delivered(std::string_view id, std::span<const std::int64_t> ids);
sqlite::DbResult<std::optional<std::string>> drain_one(std::string_view id);
sqlite::DbResult<std::optional<std::string>> drain_one_non_deferred(std::string_view id);
sqlite::DbResult<std::vector<std::string>> drain_all(std::string_view id);
sqlite::DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id);
sqlite::DbResult<std::vector<SpooledMessage>> drain_non_deferred_with_metadata(std::string_view id);

}  // namespace tamsel
