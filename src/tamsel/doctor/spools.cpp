/*
 * Measures each perch's spool and reports one that is over kSpoolMessageLimit or kSpoolSizeLimit,
 * or that is unreadable as a database. check_spool_capacity enumerates the perches and keeps those
 * whose id parses and whose root resolves. fill_of then gets the message count and body bytes
 * through two scalar queries. A failed read goes to unreadable, which makes a row only for errors
 * that is_unreadable_database accepts; with fix, it moves spool.db aside when that path is reached
 * without a link.
 */
#include "tamsel/doctor/spools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/sqlite.hpp"
#include "common/messaging/spool.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

struct Fill {
  std::int64_t count = 0;
  std::int64_t size = 0;
};

sqlite::DbResult<std::int64_t> scalar(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A query that gives no row is an error with code 0; a NULL in the column reads as 0.
  if (!*row) return std::unexpected(sqlite::DbError{0, "no row"});
  return stmt->column_int64(0).value_or(0);
}

sqlite::DbResult<Fill> fill_of(const fs::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return std::unexpected(db.error());
  auto count = scalar(*db, "SELECT COUNT(*) FROM messages");
  if (!count) return std::unexpected(count.error());
  // COALESCE turns the NULL sum of an empty table into 0.
  auto size = scalar(*db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
  if (!size) return std::unexpected(size.error());
  return Fill{*count, *size};
}

std::optional<DiagResult> unreadable(const std::string& id, const fs::path& perch,
                                     const sqlite::DbError& error, bool fix) {
  if (!sqlite::is_unreadable_database(error)) return std::nullopt;  // busy, say: looked at next time
  const std::string row = "spool:" + id;
  if (!fix) {
    return DiagResult{row, DiagStatus::Fail,
                      fmt::format("unreadable spool: {} (pass --fix to move it aside)",
                                  error.message)};
  }
  const fs::path db = perch / "spool.db";
  auto moved =
      reached_without_links(tamselery_dir(), db) ? move_database_aside(db) : fail("reached through a link");
  if (!moved) {
    return DiagResult{row, DiagStatus::Fail,
                      fmt::format("unreadable spool: {} -- move aside failed: {}", error.message,
                                  moved.error().message)};
  }
  return DiagResult{row, DiagStatus::Warn,
                    fmt::format("unreadable spool: {} -- moved aside to {}", error.message, *moved)};
}

}  // namespace

std::string spool_warning(std::int64_t count, std::int64_t size) {
  // Under the default rounding mode nearbyint rounds half to even: 1536 bytes is 1.5 and gives
  // 2KB, while 2560 bytes is 2.5 and also gives 2KB.
  const double kb = std::nearbyint(static_cast<double>(size) / 1024.0);
  return fmt::format("{} messages, {}KB -- consider draining", count,
                     static_cast<std::int64_t>(kb));
}

DiagRows check_spool_capacity(bool fix) {
  DiagRows rows;
  for (const PerchEntry& entry : enumerate_perches()) {
    auto id = AgentId::parse_name(entry.id);
    if (!id) continue;
    auto perch = resolve_perch_root(*id);
    if (!perch) continue;
    auto fill = fill_of(*perch);
    if (!fill) {
      if (auto row = unreadable(entry.id, *perch, fill.error(), fix)) rows.push_back(std::move(*row));
      continue;
    }
    // Only values strictly over a limit warn: exactly 100 messages or 512000 bytes passes.
    if (fill->count > kSpoolMessageLimit || fill->size > kSpoolSizeLimit) {
      rows.push_back({"spool:" + entry.id, DiagStatus::Warn, spool_warning(fill->count, fill->size)});
    }
  }
  if (rows.empty()) rows.push_back({"spool capacity", DiagStatus::Pass, "all spools within limits"});
  return rows;
}

}  // namespace tamsel
