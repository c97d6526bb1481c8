/*
 * Exercises the sqlite wrapper against real database files under a scratch home. It covers
 * transactions that roll back when dropped and persist when committed, write-lock contention
 * between two connections, typed column reads, numbered parameter binds, errors from open, and
 * many processes creating one fresh database at the same moment. The fixture's open makes a new
 * connection to the same file on each call, and count reads the single row of a COUNT query.
 */
#include "common/base/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/forked.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::sqlite {
namespace {

// Fixture built on HomeTest, whose scratch gives each test its own root folder.
class SqliteTest : public test::HomeTest {
 protected:
  // Each call opens another connection to the same t.db, so two calls in one test give two
  // independent connections to one database.
  Database open() {
    auto db = Database::open(scratch.root() / "t.db");
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // Returns -1 when the column cannot be read as an integer, so a failed read is not mistaken for
  // an empty table.
  std::int64_t count(Database& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }
};

// The first block lets tx go out of scope without commit, so its insert is undone and the count
// stays 0. The second commits before the drop, so the row stays and the count becomes 1.
TEST_F(SqliteTest, TransactionCommitsOrRollsBackWhenDropped) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(db), 0);
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(db), 1);
}

TEST_F(SqliteTest, BeginImmediateTakesTheWriteLockAtOnce) {
  Database a = open();
  Database b = open();
  ASSERT_TRUE(a.exec("CREATE TABLE t (v)"));
  // While a holds an immediate transaction, b cannot take the write lock.
  auto held = Transaction::begin_immediate(a);
  ASSERT_TRUE(held);
  auto second = Transaction::begin_immediate(b);  // no busy time-out on b: fails at once
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, 5);  // SQLITE_BUSY
  EXPECT_NE(second.error().message.find("locked"), std::string::npos);
}

TEST_F(SqliteTest, TypedReadsRefuseOtherStorageClasses) {
  Database db = open();
  // The table gets four rows of different storage classes: integer, text, blob and NULL, in that
  // order.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (7), ('7'), (x'37'), (NULL)"));
  auto stmt = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(stmt);
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> seen;
  while (stmt->step().value_or(false)) seen.push_back({stmt->column_int64(0), stmt->column_text(0)});
  ASSERT_EQ(seen.size(), 4u);
  // The integer read succeeds only on the integer row and the text read only on the text row. The
  // blob and NULL rows yield neither value.
  EXPECT_EQ(seen[0], std::make_pair(std::optional<std::int64_t>(7), std::optional<std::string>()));
  EXPECT_EQ(seen[1], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>("7")));
  EXPECT_EQ(seen[2], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>()));
  EXPECT_EQ(seen[3], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>()));
}

TEST_F(SqliteTest, NumberedBindsAndTheirFailures) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b)"));
  // The placeholders are reversed, so column a receives ?2 and column b receives ?1.
  auto insert = db.prepare("INSERT INTO t VALUES (?2, ?1)");
  ASSERT_TRUE(insert);
  // The explicit length of 13 keeps the embedded NUL and the text after it. Binds chain, since
  // bind returns the statement.
  insert->bind(1, std::string_view("text\0with nul", 13)).bind(2, std::int64_t{-5});
  ASSERT_TRUE(insert->run());
  insert->reset();
  insert->bind(3, std::int64_t{1});  // no ?3: reported by the step
  auto r = insert->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 25);  // SQLITE_RANGE

  auto read = db.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(read && read->step().value_or(false));
  // Column a holds -5, which was bound to ?2. Column b reads back all 13 bytes, so the NUL
  // survives the round trip.
  EXPECT_EQ(read->column_int64(0), -5);
  EXPECT_EQ(read->column_text(1), std::string("text\0with nul", 13));
}

TEST_F(SqliteTest, OpenReportsWhatSqliteSays) {
  auto db = Database::open(scratch.root());  // a folder
  ASSERT_FALSE(db);
  // Only a nonzero code and a non-empty message are checked, not their exact values.
  EXPECT_NE(db.error().code, 0);
  EXPECT_FALSE(db.error().message.empty());
}

// Openers racing to make a fresh database: the one that finds the table
// missing after another made it must wait its turn, not fail as locked.
TEST_F(SqliteTest, OpenersRacingOnAFreshFileAllSucceed) {
  // Each round uses a new file, so all 12 children race to create the table. Each child reports
  // success only if the open and the insert both succeed, and the test expects the combined result
  // to be true.
  for (int round = 0; round < 20; ++round) {
    const auto file = scratch.root() / ("race" + std::to_string(round) + ".db");
    EXPECT_TRUE(test::run_in_children(12, [&](int) {
      auto db = open_shared(file, "CREATE TABLE IF NOT EXISTS t (x INTEGER)");
      return db && db->exec("INSERT INTO t VALUES (1)").has_value();
    })) << "round " << round;
  }
}

}  // namespace
}  // namespace tamsel::sqlite
