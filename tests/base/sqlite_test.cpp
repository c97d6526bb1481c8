#include "base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "support/forked.hpp"
#include "support/half_made.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::sqlite {
namespace {

class SqliteTest : public test::HomeTest {
 protected:
  Database open() {
    auto db = Database::open(scratch.root() / "t.db");
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  std::int64_t count(Database& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
  }
};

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
  auto held = Transaction::begin_immediate(a);
  ASSERT_TRUE(held);
  auto second = Transaction::begin_immediate(b);  // no busy time-out on b: fails at once
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, 5);  // SQLITE_BUSY
  EXPECT_NE(second.error().message.find("locked"), std::string::npos);
}

TEST_F(SqliteTest, TypedReadsRefuseOtherStorageClasses) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (7), ('7'), (x'37'), (NULL)"));
  auto stmt = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(stmt);
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> seen;
  while (stmt->step().value_or(false)) seen.push_back({stmt->column_int64(0), stmt->column_text(0)});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::optional<std::int64_t>(7), std::optional<std::string>()));
  EXPECT_EQ(seen[1], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>("7")));
  EXPECT_EQ(seen[2], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>()));
  EXPECT_EQ(seen[3], std::make_pair(std::optional<std::int64_t>(), std::optional<std::string>()));
}

TEST_F(SqliteTest, NumberedBindsAndTheirFailures) {
  Database db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?2, ?1)");
  ASSERT_TRUE(insert);
  insert->bind(1, std::string_view("text\0with nul", 13)).bind(2, std::int64_t{-5});
  ASSERT_TRUE(insert->run());
  insert->reset();
  insert->bind(3, std::int64_t{1});  // no ?3: reported by the step
  auto r = insert->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 25);  // SQLITE_RANGE

  auto read = db.prepare("SELECT a, b FROM t");
  ASSERT_TRUE(read && read->step().value_or(false));
  EXPECT_EQ(read->column_int64(0), -5);
  EXPECT_EQ(read->column_text(1), std::string("text\0with nul", 13));
}

// Every entry of a folder with its size and modification time.
std::map<std::string, std::pair<off_t, std::int64_t>> entries(const std::filesystem::path& dir) {
  std::map<std::string, std::pair<off_t, std::int64_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[entry.path().filename().string()] = {st.st_size,
                                             st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// A reader finds the last commit whether the WAL still holds it or the file
// alone does, and leaves the folder exactly as it was: a lookup must work on
// a full or read-only disk. So does a look-up of a file in order.
TEST_F(SqliteTest, AReaderSeesTheLastCommitAndWritesNothing) {
  const auto dir = scratch.root() / "db";
  std::filesystem::create_directories(dir);
  const auto file = dir / "shared.db";
  for (int n : {1, 2}) {
    auto writer = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec(("INSERT INTO t VALUES (" + std::to_string(n) + ")").c_str()));
  }
  struct Case {
    const char* what;
    bool wal_files;
  };
  for (const Case c : {Case{"through the WAL a writer left", true},
                       Case{"from the file alone", false}}) {
    SCOPED_TRACE(c.what);
    if (!c.wal_files) {
      {
        auto writer = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
        ASSERT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      }
      std::filesystem::remove(dir / "shared.db-wal");
      std::filesystem::remove(dir / "shared.db-shm");
    }
    EXPECT_EQ(std::filesystem::exists(dir / "shared.db-wal"), c.wal_files);
    const auto before = entries(dir);
    for (auto open : {&Database::open_read_only, &Database::open_to_look_up}) {
      auto reader = open(file);
      ASSERT_TRUE(reader) << reader.error().message;
      EXPECT_EQ(count(*reader), 2);
    }
    EXPECT_EQ(entries(dir), before);
  }
  for (auto open : {&Database::open_read_only, &Database::open_to_look_up, &Database::open_mended}) {
    EXPECT_FALSE(open(dir / "missing.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  }
}

class HalfMadeWal : public SqliteTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  // Two commits, then the WAL left as `how` says.
  void make(test::HalfMade how) {
    for (int n : {1, 2}) {
      auto writer = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->exec(("INSERT INTO t VALUES (" + std::to_string(n) + ")").c_str()));
    }
    test::leave_half_made(file, how);
  }
  const std::filesystem::path dir = scratch.root() / "db";
  const std::filesystem::path file = dir / "shared.db";
};

// A WAL whose header matches no commit stops a read-only reader for good;
// a look-up reads its rows at once through a connection that writes, and
// leaves the WAL cut back to nothing, which read-only readers and writers
// take up again.
TEST_F(HalfMadeWal, ALookUpReadsItAndLeavesItWhole) {
  for (const auto how : {test::HalfMade::HeaderAlone, test::HalfMade::TornHeader}) {
    SCOPED_TRACE(how == test::HalfMade::HeaderAlone ? "a header alone" : "a torn header");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    make(how);
    auto stuck = Database::open_read_only(file);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(is_half_made_wal(stuck.error())) << stuck.error().message;
    EXPECT_TRUE(stuck.error().message.starts_with(file.native() + ": ")) << stuck.error().message;
    {
      auto looked = Database::open_to_look_up(file);
      ASSERT_TRUE(looked) << looked.error().message;
      EXPECT_EQ(count(*looked), 2);
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "shared.db-wal"), 0u);
    {
      auto reader = Database::open_read_only(file);
      ASSERT_TRUE(reader) << reader.error().message;
      EXPECT_EQ(count(*reader), 2);
    }
    {
      auto writer = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
      ASSERT_TRUE(writer && writer->exec("INSERT INTO t VALUES (3)"));
    }
    auto reader = Database::open_read_only(file);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(count(*reader), 3);
  }
}

// A file this process may read and not write: SQLite opens it read-only
// when asked to write it, and says nothing. Such a connection is no mend,
// and the look-up reads the file alone, as it stands, writing nothing.
TEST_F(HalfMadeWal, ALookUpOfAFileItCannotWriteReadsTheFileAlone) {
  make(test::HalfMade::HeaderAlone);
  const bool root = ::geteuid() == 0;  // root writes whatever the mode: a child runs as nobody
  for (const char* name : {"shared.db", "shared.db-wal", "shared.db-shm"}) {
    ASSERT_EQ(::chmod((dir / name).c_str(), root ? 0644 : 0400), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), root ? 0755 : 0500), 0);
  if (root) {
    ASSERT_EQ(::chmod(scratch.root().c_str(), 0711), 0);
  }
  const auto before = entries(dir);
  EXPECT_TRUE(test::run_in_children(1, [&](int) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    auto mended = Database::open_mended(file);
    if (mended || mended.error().message != file.native() + ": cannot be opened to write") {
      return false;
    }
    auto looked = Database::open_to_look_up(file);
    if (!looked) return false;
    auto rows = looked->prepare("SELECT COUNT(*) FROM t");
    return rows && rows->step().value_or(false) && rows->column_int64(0) == 2;
  }));
  EXPECT_EQ(entries(dir), before);
  ::chmod(dir.c_str(), 0700);
}

// The WAL stays between connections and is cut back once it is long, so
// that neither the file nor what an opener reads from it grows with use.
TEST_F(SqliteTest, TheKeptWalStaysShort) {
  const auto file = scratch.root() / "shared.db";
  const auto wal = scratch.root() / "shared.db-wal";
  std::uintmax_t longest = 0;
  for (int n = 0; n < 3 * kCheckpointPages; ++n) {
    {
      auto db = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (randomblob(3000))"));
    }
    ASSERT_TRUE(std::filesystem::exists(wal)) << "after commit " << n;
    longest = std::max(longest, std::filesystem::file_size(wal));
  }
  // A WAL page is a 4 KiB page and its 24-byte header; the WAL a 32-byte one.
  EXPECT_LE(longest, static_cast<std::uintmax_t>(kCheckpointPages + 4) * (4096 + 24) + 32);
  auto db = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
  EXPECT_EQ(count(*db), 3 * kCheckpointPages);
}

// A connection that makes many commits in a row lets the WAL grow to the
// length it asked for, and cuts it back to nothing once it returns to the
// usual one.
TEST_F(SqliteTest, ALongerWalIsCutBackWhenTheUsualLengthReturns) {
  const auto file = scratch.root() / "shared.db";
  const auto wal = scratch.root() / "shared.db-wal";
  auto db = open_shared(file, "CREATE TABLE IF NOT EXISTS t (v)");
  ASSERT_TRUE(db);
  db->checkpoint_after(8 * kCheckpointPages);
  for (int n = 0; n < 2 * kCheckpointPages; ++n) {
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (randomblob(3000))"));
  }
  EXPECT_GT(std::filesystem::file_size(wal),
            static_cast<std::uintmax_t>(2 * kCheckpointPages) * 4096);
  db->checkpoint_after(kCheckpointPages);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(count(*db), 2 * kCheckpointPages);
}

// A database that does not open is named, with SQLite's word and the
// system's reason; whichever way it is opened, a link in its path is refused
// and the file behind it is left alone.
TEST_F(SqliteTest, AFailedOpenNamesTheFileAndWhy) {
  namespace fs = std::filesystem;
  const fs::path real = scratch.root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch.root() / "link");
  { auto made = open_shared(real / "kept.db", "CREATE TABLE t (x)"); ASSERT_TRUE(made); }
  fs::create_symlink(real / "kept.db", real / "planted.db");
  const auto kept_size = fs::file_size(real / "kept.db");
  using Open = std::function<DbResult<Database>(const fs::path&)>;
  const Open open_rw = [](const fs::path& f) { return Database::open(f); };
  const Open open_ro = [](const fs::path& f) { return Database::open_read_only(f); };
  const Open shared = [](const fs::path& f) { return open_shared(f, "CREATE TABLE t (x)"); };
  const struct {
    const char* name;
    Open open;
    fs::path file;
    const char* why;
  } cases[] = {
      {"a folder", open_rw, scratch.root(), "unable to open database file"},
      {"a missing folder", open_rw, scratch.root() / "gone" / "t.db", "No such file or directory"},
      {"a missing file read", open_ro, scratch.root() / "t.db", "No such file or directory"},
      {"a link above", open_rw, scratch.root() / "link" / "kept.db", "symbolic link"},
      {"a link above, read", open_ro, scratch.root() / "link" / "kept.db", "symbolic link"},
      {"a planted link", open_rw, real / "planted.db", "symbolic link"},
      {"a planted link, shared", shared, real / "planted.db", "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = c.open(c.file);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().message.starts_with(c.file.native() + ": ")) << db.error().message;
    EXPECT_NE(db.error().message.find(c.why), std::string::npos) << db.error().message;
    EXPECT_EQ(naming(c.file, db.error()), db.error().message) << "named once";
  }
  EXPECT_EQ(naming(real / "x.db", DbError{5, "database is locked"}),
            (real / "x.db").native() + ": database is locked");
  EXPECT_EQ(fs::file_size(real / "kept.db"), kept_size);
  EXPECT_FALSE(fs::exists(real / "kept.db-journal"));
}

// Openers racing to make a fresh database: the one that finds the table
// missing after another made it must wait its turn, not fail as locked.
TEST_F(SqliteTest, OpenersRacingOnAFreshFileAllSucceed) {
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
