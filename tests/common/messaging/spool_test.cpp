/*
 * Tests the per-perch message spool: spool.db inside a perch folder, whose messages table holds
 * sender, body, creation time, lifetime, and delivered and deferred flags. Senders add rows
 * through spool_message_at or its deferred form. Peeks and batches read without marking, drains
 * mark what they return as delivered, and counts skip delivered and expired rows. The fixture's
 * flags and indexes helpers read the raw table, so the tests can see delivered rows that the API
 * hides. Further tests cover upgrading an older table, racing threads and processes, and the id
 * forms that resolve a perch from an AgentId.
 */
#include "common/messaging/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/messaging/inbox.hpp"
#include "support/forked.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public test::HomeTest {
 protected:
  // The perch sits several folders deep, so opening the spool has to create the missing parents.
  fs::path perch() const { return scratch.root() / "custom" / "nested" / "tarvik-psyche"; }

  // A failed assertion returns only from this helper. The streamed error message says why the
  // write failed.
  void put(std::string_view from, std::string_view body, bool deferred = false) {
    auto r = deferred ? spool_message_deferred_at(perch(), from, body)
                      : spool_message_at(perch(), from, body);
    ASSERT_TRUE(r) << r.error().message;
  }

  void sql(const std::string& statement) {
    auto db = open_spool_at(perch());
    ASSERT_TRUE(db);
    auto r = db->exec(statement.c_str());
    ASSERT_TRUE(r) << r.error().message;
  }

  // (delivered, deferred) of every row, in id order.
  std::vector<std::pair<std::int64_t, std::int64_t>> flags() {
    // Reads every row, delivered or not, so a test can check which flags a call changed.
    auto db = open_spool_at(perch());
    auto stmt = db->prepare("SELECT delivered, deferred FROM messages ORDER BY id");
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    while (stmt->step().value_or(false)) out.push_back({*stmt->column_int64(0), *stmt->column_int64(1)});
    return out;
  }

  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    // This goes through peek_all_at, which hides delivered and expired rows. The counting test
    // shows that it also deletes expired rows, so bodies() is not a pure read.
    const auto rows = peek_all_at(perch()).value();
    for (const auto& row : rows) out.push_back(row.body);
    return out;
  }

  using Sent = std::vector<std::pair<std::string, std::string>>;
  // Sender and body of each row.
  static Sent sent(const std::vector<SpoolRow>& rows) {
    Sent out;
    for (const SpoolRow& row : rows) out.push_back({row.from_id, row.body});
    return out;
  }
  // Turns a drain-one result into zero or one sender-body pair, so both drain forms compare the
  // same way.
  static Sent sent(const std::optional<SpoolRow>& row) {
    return row ? sent(std::vector<SpoolRow>{*row}) : Sent{};
  }

  // The spool's indexes with what they hold.
  std::vector<std::string> indexes() {
    auto db = open_spool_at(perch());
    // Sorting by name makes the comparison with kIndexes exact, partial WHERE clauses included.
    auto stmt = db->prepare("SELECT sql FROM sqlite_schema WHERE type = 'index' ORDER BY name");
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
    return out;
  }
  // What the queries select: the undelivered rows, the rows with a lifetime.
  inline static const std::vector<std::string> kIndexes = {
      "CREATE INDEX messages_expiring ON messages (created_at) WHERE ttl_seconds > 0",
      "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0"};

  // Wall-clock seconds since the epoch, the unit the tests compare created_at against.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(SpoolTest, OpenCreatesTheFoldersAndAWalDatabase) {
  auto db = open_spool_at(perch());
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(perch() / "spool.db"));
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
  EXPECT_TRUE(open_spool_at(perch())) << "a second open of an existing spool";
}

// The old table has the five columns that came before delivered and deferred, and its row lacks
// both.
TEST_F(SpoolTest, AnOldSpoolGainsTheDeliveredAndDeferredColumns) {
  fs::create_directories(perch());
  {
    auto db = sqlite::Database::open(perch() / "spool.db");
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 1)"));
  }
  put("", "new", true);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"kept", "new"}));
  // The old row takes the defaults 0 and 0, and the new deferred row gets 1 in the deferred
  // column.
  EXPECT_EQ(flags(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, 1}}));
  // Upgraded once: the version says so, and later opens change nothing.
  EXPECT_EQ(open_spool_at(perch())->user_version(), 1);
  // Seven columns: the five older ones plus delivered and deferred.
  EXPECT_EQ(open_spool_at(perch())->columns("messages")->size(), 7u);
  EXPECT_EQ(indexes(), kIndexes) << "an old spool gains the indexes too";
}

TEST_F(SpoolTest, ANewSpoolKeepsItsTableStatementAndGainsItsIndexes) {
  ASSERT_TRUE(open_spool_at(perch()));
  auto db = open_spool_at(perch());
  auto table = db->prepare("SELECT sql FROM sqlite_schema WHERE name = 'messages'");
  ASSERT_TRUE(table && table->step().value_or(false));
  // The stored statement is compared character for character, so changing the whitespace of the
  // schema text that creates the table breaks this test.
  EXPECT_EQ(table->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  EXPECT_EQ(indexes(), kIndexes);
}

TEST_F(SpoolTest, InsertSetsTheMarkerAndPeeksInOrderWithoutMarking) {
  put("alice", "hello");
  put("bob", "world");
  EXPECT_TRUE(has_messages_at(perch()));
  auto rows = peek_all_at(perch()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "hello");
  EXPECT_EQ(rows[1].from_id, "bob");
  EXPECT_LT(rows[0].id, rows[1].id);
  // created_at is the insert time in seconds, with five seconds allowed for slow runs.
  EXPECT_LE(std::abs(rows[0].created_at - now()), 5);
  // A second peek returns the same rows, which shows that peeking marks nothing.
  EXPECT_EQ(peek_all_at(perch()).value(), rows);
}

TEST_F(SpoolTest, MarkDeliveredTakesAllListedRowsOrNone) {
  put("alice", "hello");
  put("bob", "world");
  auto rows = peek_all_at(perch()).value();
  // An empty id list succeeds and changes nothing.
  ASSERT_TRUE(mark_delivered_at(perch(), {}));
  EXPECT_EQ(peek_all_at(perch())->size(), 2u);

  const std::int64_t first[] = {rows[0].id, 9999};  // an unknown id is no error
  ASSERT_TRUE(mark_delivered_at(perch(), first));
  ASSERT_EQ(peek_all_at(perch())->size(), 1u);
  EXPECT_EQ(peek_all_at(perch())->front().from_id, "bob");

  put("carol", "poison");
  // The trigger makes any update of the 'poison' row fail.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.body = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // In a fresh spool the ids run 1, 2, 3, so rows[1].id + 1 is carol's row.
  const std::int64_t both[] = {rows[1].id, rows[1].id + 1};
  // The whole call fails, and bob's row stays undelivered too, so the marking is all or nothing.
  EXPECT_FALSE(mark_delivered_at(perch(), both));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"world", "poison"})) << "the failed call marked nothing";
}

TEST_F(SpoolTest, CountsSkipDeliveredExpiredAndOptionallyDeferredRows) {
  put("a", "1", true);
  put("b", "2", true);
  put("c", "3");
  put("d", "4");
  const std::int64_t t = now();
  // A second passing before the count only brings the live row to its last
  // live second (created_at + ttl == now).
  sql(fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                  "('e', 'expired', {}, 60), ('f', 'still live', {}, 60)",
                  t - 61, t - 59));
  // Id 4 is d's row.
  ASSERT_TRUE(mark_delivered_at(perch(), std::vector<std::int64_t>{4}));
  // Pending rows are 1, 2, 3 and 6: row 4 is delivered and row 5 is expired.
  EXPECT_EQ(pending_count_at(perch()), 4);  // 1, 2, 3 and the live one
  // Leaving out the deferred rows 1 and 2 leaves 3 and 6.
  EXPECT_EQ(pending_count_non_deferred_at(perch()), 2);
  EXPECT_EQ(flags().size(), 6u) << "counting deletes nothing";
  EXPECT_EQ(bodies(), (std::vector<std::string>{"1", "2", "3", "still live"}));
  // Only expired row 5 went. Delivered row 4 stays in the table.
  EXPECT_EQ(flags().size(), 5u) << "the peek purged the expired row";
}

TEST_F(SpoolTest, DrainsGiveSenderAndBodyAndKeepTheRows) {
  put("a", "deferred-body", true);
  put("", "anonymous");
  put("alice", "two\nlines");
  auto drained = drain_non_deferred_at(perch()).value();
  // An empty sender and a body with a newline come back unchanged, in id order, and the deferred
  // row is skipped.
  EXPECT_EQ(sent(drained), (Sent{{"", "anonymous"}, {"alice", "two\nlines"}}));
  EXPECT_LE(std::abs(drained[0].created_at - now()), 5);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"deferred-body"}));
  EXPECT_EQ(sent(drain_all_at(perch()).value()), (Sent{{"a", "deferred-body"}}));
  EXPECT_TRUE(drain_all_at(perch())->empty());
  // Every row stays in the table marked delivered, and the deferred flag is left as it was.
  EXPECT_EQ(flags(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, 0}, {1, 0}}));
}

TEST_F(SpoolTest, PeeksLeaveEverythingAndTheNonDeferredFormSkipsDeferred) {
  put("bob", "[WORKING_PERCH_NOTICE] noise", true);
  put("alice", "real-message");
  EXPECT_EQ(sent(peek_non_deferred_at(perch()).value()), (Sent{{"alice", "real-message"}}));
  EXPECT_EQ(sent(peek_all_at(perch()).value()),
            (Sent{{"bob", "[WORKING_PERCH_NOTICE] noise"}, {"alice", "real-message"}}));
  // Neither peek touched a flag.
  EXPECT_EQ(flags(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {0, 0}}));
}

TEST_F(SpoolTest, BatchesStopAtTheirLimitsAndGoOnAfterTheirLastRow) {
  put("a", "1");
  put("b", "22", true);
  put("c", "333");
  // Row 4's body is a blob that does not read as text. Its created_at of 1 is far in the past, but
  // its zero ttl keeps it live.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('d', x'00ff', 1)");
  put("e", "55555");
  constexpr std::size_t kAll = 1000;
  struct Case {
    const char* what;
    bool deferred;
    std::int64_t after;
    std::size_t rows, bytes;
    std::vector<std::string> bodies;
    std::int64_t last;
    bool more;
    std::int64_t except = 0;
  };
  // The fields are: whether deferred rows count, the id to start after, the row and byte limits,
  // the bodies expected, the expected last and more, and an id to leave out. last is the id of the
  // last row returned, and equals after when nothing is returned. more says undelivered rows
  // remain past last. In the except case, id 2 is skipped without using one of the two rows, so 1
  // and 333 come.
  const Case cases[] = {
      {"two rows", true, 0, 2, kAll, {"1", "22"}, 2, true},
      {"two rows, deferred ones left", false, 0, 2, kAll, {"1", "333"}, 3, true},
      {"the rest, past a row that does not read", false, 3, kAll, kAll, {"55555"}, 5, false},
      {"the row that reaches the bytes ends it", true, 0, kAll, 4, {"1", "22"}, 2, true},
      {"one row even past the bytes", true, 0, kAll, 1, {"1"}, 1, true},
      {"nothing after the last", true, 5, kAll, kAll, {}, 5, false},
      {"a row left out takes no room", true, 0, 2, kAll, {"1", "333"}, 3, true, 2},
  };
  auto db = open_spool_at(perch());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto batch = peek_batch(*db, c.deferred, c.after, c.rows, c.bytes, c.except);
    ASSERT_TRUE(batch) << batch.error().message;
    std::vector<std::string> got;
    for (const SpoolRow& row : batch->rows) got.push_back(row.body);
    EXPECT_EQ(got, c.bodies);
    EXPECT_EQ(batch->last, c.last);
    EXPECT_EQ(batch->more, c.more);
  }
  // The five rows are still there after the batches.
  EXPECT_EQ(flags().size(), 5u);
  EXPECT_EQ(pending_count_at(perch()), 5) << "a batch marks nothing";
  // Row 2 is the only deferred row, so one comes after id 1 and none after id 2.
  EXPECT_EQ(any_deferred_after(*db, 1), true);
  EXPECT_EQ(any_deferred_after(*db, 2), false);
  // One row by its id, as a batch would give it.
  EXPECT_EQ(peek_row(*db, 2, true).value()->deferred, true);
  EXPECT_EQ(peek_row(*db, 2, false).value(), std::nullopt);
  EXPECT_EQ(peek_row(*db, 5, false).value()->body, "55555");
}

// Rows that the take's room finds too long to show are passed over, however
// many stand ahead of more rows than the batch holds: the rows behind them
// come.
TEST_F(SpoolTest, ABatchPassesOverAnyNumberOfRowsTooLongForItsRoom) {
  for (int i = 0; i < 40; ++i) put("long", "too long to show");
  put("a", "1");
  put("b", "22");
  TakeBytes bytes;
  // room receives sender and body and returns the space the row takes, or nullopt for a row that
  // can never fit. Here every body over three characters is refused.
  bytes.room = [](std::string_view, std::string_view body) -> std::optional<std::size_t> {
    if (body.size() > 3) return std::nullopt;
    return body.size();
  };
  auto db = open_spool_at(perch());
  // With a limit of two rows, the 40 refused rows are skipped rather than counted, so the two
  // short rows behind them still come.
  auto batch = peek_batch(*db, true, 0, 2, bytes, 0);
  ASSERT_TRUE(batch) << batch.error().message;
  std::vector<std::string> got;
  for (const SpoolRow& row : batch->rows) got.push_back(row.body);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "22"}));
  EXPECT_TRUE(batch->more) << "the long rows still wait";
}

TEST_F(SpoolTest, DrainOneTakesOneRowAndTheNonDeferredFormSkipsDeferred) {
  put("a", "deferred", true);
  put("b", "first");
  put("c", "second");
  EXPECT_EQ(sent(drain_one_non_deferred_at(perch()).value()), (Sent{{"b", "first"}}));
  // Only b's row is marked delivered. The deferred row 1 and row 3 are untouched.
  EXPECT_EQ(flags(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 0}, {0, 0}}));
  // The form that includes deferred rows takes the lowest undelivered id, which is the deferred
  // row 1.
  EXPECT_EQ(sent(drain_one_at(perch()).value()), (Sent{{"a", "deferred"}}));
  EXPECT_EQ(sent(drain_one_non_deferred_at(perch()).value()), (Sent{{"c", "second"}}));
  EXPECT_EQ(drain_one_non_deferred_at(perch()).value(), std::nullopt);
  // Both forms return an empty optional, not an error, once nothing is left.
  EXPECT_EQ(drain_one_at(perch()).value(), std::nullopt);
}

TEST_F(SpoolTest, UnreadableRowsStayUndeliveredAndAFailedDrainMarksNothing) {
  put("a", "good");
  // The blob body makes row 2 unreadable.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'00ff', 1)");
  put("c", "also good");
  EXPECT_EQ(drain_all_at(perch())->size(), 2u);
  // The unreadable row stays undelivered while the readable rows on either side of it are marked.
  EXPECT_EQ(flags(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}, {0, 0}, {1, 0}}));
  // Drain-one returns an error here rather than skipping the row, unlike the full drain above.
  EXPECT_FALSE(drain_one_at(perch())) << "the first undelivered row does not read";
  EXPECT_EQ(peek_all_at(perch())->size(), 0u) << "and a peek leaves it out";

  put("d", "one");
  put("e", "two");
  // The trigger aborts the update that marks e's row, so the drain fails.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.body = 'two' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Both d and e stay undelivered, so the marking was rolled back together.
  EXPECT_FALSE(drain_non_deferred_at(perch()));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"one", "two"})) << "rolled back: nothing marked";
}

TEST_F(SpoolTest, ConcurrentDrainsNeverHandOutARowTwice) {
  constexpr int kRows = 200;
  constexpr int kDrainers = 4;
  std::atomic<bool> writing{true};
  std::vector<std::vector<std::string>> seen(kDrainers);
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      auto r = spool_message_at(perch(), "w", std::to_string(i));
      EXPECT_TRUE(r) << r.error().message;
    }
    writing = false;
  });
  std::vector<std::thread> drainers;
  for (int d = 0; d < kDrainers; ++d) {
    drainers.emplace_back([&, d] {
      while (true) {
        // Reading the flag before draining makes sure one full pass runs after the writer has
        // finished, so rows written during the previous pass are still collected.
        bool last_round = !writing;
        // Odd drainers also mix in single-row drains, so both drain forms race each other. An
        // error counts as an empty result.
        auto one = (d % 2) ? drain_one_non_deferred_at(perch()).value_or(std::nullopt)
                           : std::optional<SpoolRow>();
        if (one) seen[static_cast<std::size_t>(d)].push_back(one->body);
        for (auto& row : drain_non_deferred_at(perch()).value_or(std::vector<SpoolRow>{})) {
          seen[static_cast<std::size_t>(d)].push_back(row.body);
        }
        if (last_round) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  writer.join();
  for (auto& t : drainers) t.join();
  std::multiset<std::string> all;
  for (auto& list : seen) all.insert(list.begin(), list.end());
  // Exactly 200 rows were seen in total, and each body exactly once: no row was handed out twice
  // and none was lost.
  ASSERT_EQ(all.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u);
}

// Senders racing to a perch that has no spool yet: each makes or finds the
// table and its indexes, waiting its turn, and none fails as locked.
TEST_F(SpoolTest, SendersRacingOnAFreshSpoolAllStoreTheirMessage) {
  for (int round = 0; round < 10; ++round) {
    const fs::path fresh = scratch.root() / ("race" + std::to_string(round));
    // Each of twelve runs writes its own number to a spool that does not exist yet. The count of
    // 12 then shows that every write stored its message.
    EXPECT_TRUE(test::run_in_children(12, [&](int n) {
      return spool_message_at(fresh, "w", std::to_string(n)).has_value();
    })) << "round " << round;
    EXPECT_EQ(pending_count_at(fresh), 12);
  }
}

TEST_F(SpoolTest, IdFormsResolveFlatAndNestedPerches) {
  // The id forms resolve perches under the scratch home's tamselery folder.
  const fs::path home = scratch.vmr_home() / "tamselery";
  ASSERT_TRUE(spool_message(test::id("tarvik"), "alice", "to the self"));
  ASSERT_TRUE(spool_message_deferred(test::id("tarvik-psyche"), "alice", "to the psyche"));
  EXPECT_TRUE(fs::exists(home / "tarvik" / "spool.db"));
  // tarvik-psyche resolves to a perch nested under tarvik, and no flat folder is made for it.
  EXPECT_TRUE(fs::exists(home / "tarvik" / "nested" / "tarvik-psyche" / "spool.db"));
  EXPECT_TRUE(fs::exists(home / "tarvik" / "nested" / "tarvik-psyche" / ".has-messages"));
  EXPECT_FALSE(fs::exists(home / "tarvik-psyche"));
  EXPECT_EQ(pending_count(test::id("tarvik-psyche")), 1);
  // The one message to the psyche is deferred, so it counts only when deferred rows are included.
  EXPECT_EQ(pending_count_non_deferred(test::id("tarvik-psyche")), 0);
  EXPECT_EQ(sent(drain_all(test::id("tarvik")).value()), (Sent{{"alice", "to the self"}}));

  EXPECT_EQ(pending_count(test::id("fresh")), 0);
  // Counting for an id with no spool creates the spool rather than failing.
  EXPECT_TRUE(fs::exists(home / "fresh" / "spool.db")) << "a count creates the spool";

  // The id forms take a parsed id only; the text is refused where it is parsed.
  auto bad = AgentId::parse_name("../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "INVALID_ID:../x");
}

}  // namespace
}  // namespace tamsel
