/*
 * Tests the agent registry: a SQLite file named .registry in the given folder, holding one agents
 * row per id with address, pid, start time and, once upgraded, an asks flag. Registering again
 * under an id replaces that id's row. Unregistering deletes only a row that still matches the
 * given pid or the whole registration. Reads refuse pids outside the unsigned 32-bit range. Every
 * test uses the fixture's scratch root as the registry folder.
 */
#include "common/messaging/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/process.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public test::HomeTest {
 protected:
  fs::path dir() const { return scratch.root(); }
  // The pid that the three-argument register_agent records, as the first test checks.
  std::uint32_t self() const { return platform::current_pid(); }

  // Opening through open_registry gives the agents table before any raw insert. A failed assertion
  // here returns only from this helper, so the calling test goes on with its later checks.
  void sql(const std::string& statement) {
    auto db = open_registry(dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement.c_str()));
  }

};

TEST_F(RegistryTest, RegisterLooksUpAndReplaces) {
  EXPECT_EQ(test::registered_address("bob", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("bob", dir()), std::nullopt);
  ASSERT_TRUE(register_agent(test::id("bob"), "127.0.0.1:4000", dir()));
  // Registering the same id again replaces the row rather than adding one, as the count of one
  // below shows.
  ASSERT_TRUE(register_agent(test::id("bob"), "127.0.0.1:5000", dir()));
  EXPECT_EQ(test::registered_address("bob", dir()), "127.0.0.1:5000");
  EXPECT_EQ(test::registered_pid("bob", dir()), self());
  EXPECT_TRUE(fs::exists(dir() / ".registry"));

  auto db = open_registry(dir());
  auto rows = db->prepare("SELECT COUNT(*), MAX(started) FROM agents");
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->column_int64(0), 1);
  const std::string started = rows->column_text(1).value_or("");
  // started is text: the date, the time to the second, then a zone abbreviation made of P, an
  // optional S or D, and T.
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T)")))
      << started;
}

TEST_F(RegistryTest, UnregisterRemovesOnlyARowThatStillHoldsThePid) {
  ASSERT_TRUE(register_agent(test::id("bob"), "127.0.0.1:4000", dir()));
  // The call reports success even though it deletes nothing.
  ASSERT_TRUE(unregister_agent(test::id("bob"), self() + 1, dir()));  // someone else's pid: kept
  EXPECT_EQ(test::registered_address("bob", dir()), "127.0.0.1:4000");
  ASSERT_TRUE(unregister_agent(test::id("bob"), self(), dir()));
  EXPECT_EQ(test::registered_address("bob", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("bob", dir()), std::nullopt);
  // Unregistering an id that was never registered is no failure either.
  EXPECT_TRUE(unregister_agent(test::id("never"), self(), dir()));
}

TEST_F(RegistryTest, OneLookupGivesTheWholeRowAndAStaleRowGoesOnlyWhileUnchanged) {
  // The four-argument form records the given pid, 42, instead of this process's pid.
  ASSERT_TRUE(register_agent(test::id("bob"), "127.0.0.1:4000", 42, dir()));
  auto row = lookup_agent(test::id("bob"), dir());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:4000");
  EXPECT_EQ(row->pid, 42u);
  EXPECT_FALSE(row->started.empty());

  Registration moved = *row;
  moved.address = "127.0.0.1:4001";
  ASSERT_TRUE(unregister_stale(test::id("bob"), moved, dir()));  // the row says another address
  EXPECT_TRUE(lookup_agent(test::id("bob"), dir()));
  // The unchanged copy matches every field, so this time the row goes.
  ASSERT_TRUE(unregister_stale(test::id("bob"), *row, dir()));
  EXPECT_EQ(lookup_agent(test::id("bob"), dir()), std::nullopt);
}

// A registry an older version made reads as it is, its rows asking
// nothing, and the first opener that writes adds the column, once.
TEST_F(RegistryTest, AnOlderRegistryReadsAndGainsTheColumnOnce) {
  {
    // The file is opened directly rather than through open_registry, so the table keeps the older
    // four-column shape and no user version is set.
    auto db = sqlite::Database::open(dir() / ".registry").value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(db.exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                        "pid INTEGER NOT NULL, started TEXT NOT NULL);"
                        "INSERT INTO agents VALUES ('old', '127.0.0.1:4000', 42, 't')"));
  }
  // The fields are, in order, address, pid, started and asks. A row written before the column
  // existed reads with asks false.
  const Registration old{"127.0.0.1:4000", 42, "t", false};
  EXPECT_EQ(lookup_agent(test::id("old"), dir()), old);
  // The trailing true sets asks. This first write adds the column, and the old row must read the
  // same afterwards.
  ASSERT_TRUE(register_agent(test::id("new"), "127.0.0.1:5000", 43, dir(), true));
  EXPECT_EQ(lookup_agent(test::id("old"), dir()), old);
  EXPECT_TRUE(lookup_agent(test::id("new"), dir())->asks);
  // Registering again without the flag clears asks rather than keeping the earlier true.
  ASSERT_TRUE(register_agent(test::id("new"), "127.0.0.1:5000", 43, dir()));
  EXPECT_FALSE(lookup_agent(test::id("new"), dir())->asks);

  auto db = open_registry(dir()).value();
  // A user version of 1 marks the upgrade as done, and asks appears exactly once, after the four
  // older columns.
  EXPECT_EQ(db.user_version(), 1);
  EXPECT_EQ(db.columns("agents").value(),
            (std::vector<std::string>{"id", "address", "pid", "started", "asks"}));
}

TEST_F(RegistryTest, PidsOutsideTheUnsignedRangeDoNotRead) {
  // These rows are planted past register_agent: -1, 2^32 (one past the unsigned 32-bit maximum), a
  // text pid, and 4294967295, the largest value that fits.
  sql("INSERT INTO agents (id, address, pid, started) VALUES ('neg', '127.0.0.1:1', -1, 't'), "
      "('big', '127.0.0.1:2', 4294967296, 't'), ('text', '127.0.0.1:3', 'x', 't'), "
      "('max', '127.0.0.1:4', 4294967295, 't')");
  EXPECT_EQ(test::registered_pid("neg", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("big", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("text", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("max", dir()), 4294967295u);
  EXPECT_EQ(lookup_agent(test::id("big"), dir()), std::nullopt)
      << "a row without a readable pid is no row";

  auto db = open_registry(dir());
  // Rows with unreadable pids are left out instead of being reported dead, so 'max' is the only id
  // the test expects.
  EXPECT_EQ(dead_agent_ids(*db), std::vector<std::string>{"max"});
}

TEST_F(RegistryTest, DeadAgentIdsNamesRowsWhoseProcessIsGone) {
  const std::uint32_t gone = test::dead_pid();
  // The test's own pid and its parent's pid stand for live processes, so only the row holding
  // test::dead_pid's value should be named.
  sql(fmt::format("INSERT INTO agents (id, address, pid, started) VALUES "
                  "('live', '127.0.0.1:1', {}, 't'), ('gone', '127.0.0.1:2', {}, 't'), "
                  "('also-live', '127.0.0.1:3', {}, 't')",
                  self(), gone, getppid()));
  auto db = open_registry(dir());
  EXPECT_EQ(dead_agent_ids(*db), std::vector<std::string>{"gone"});
}

TEST_F(RegistryTest, AnUnopenableRegistryFailsWritesAndYieldsNothing) {
  fs::create_directories(dir() / ".registry");  // a folder where the file belongs
  // Opening fails on the directory, so writes return false and lookups yield nullopt.
  EXPECT_FALSE(register_agent(test::id("bob"), "127.0.0.1:4000", dir()));
  EXPECT_FALSE(unregister_agent(test::id("bob"), self(), dir()));
  EXPECT_EQ(test::registered_address("bob", dir()), std::nullopt);
  EXPECT_EQ(test::registered_pid("bob", dir()), std::nullopt);
}

}  // namespace
}  // namespace tamsel
