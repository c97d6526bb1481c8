#include "tamsel/doctor/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "base/sqlite.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/file_facts.hpp"
#include "support/half_made.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class DoctorRegistry : public HomeTest {
 protected:
  fs::path file() { return tamselery_dir() / ".registry"; }
  void sql(const std::string& text) {
    auto db = sqlite::Database::open(file());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(text.c_str())) << text;
  }
  void add(const std::string& id, const std::string& address, std::uint32_t pid) {
    ASSERT_TRUE(register_agent(test::id(id), address, pid, tamselery_dir()));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto db = sqlite::Database::open(file());
    auto stmt = db->prepare("SELECT id FROM agents ORDER BY id");
    while (stmt && stmt->step().value_or(false)) out.push_back(*stmt->column_text(0));
    return out;
  }
  static std::string closed_address() {
    auto socket = platform::listen_loopback();
    std::string address = *platform::local_address(*socket);
    return address;  // the socket closes here: nothing listens there any more
  }
  const std::uint32_t self = platform::current_pid();
};

TEST_F(DoctorRegistry, NoFileNoTableNoRows) {
  EXPECT_EQ(check_registry(false), (DiagResult{"registry", DiagStatus::Pass,
                                               "no registry database (normal if never used TCP)"}));
  sql("CREATE TABLE other (x)");
  EXPECT_EQ(check_registry(false),
            (DiagResult{"registry", DiagStatus::Pass, "empty registry (no agents table)"}));
  ASSERT_TRUE(open_registry(tamselery_dir()));
  EXPECT_EQ(check_registry(false), (DiagResult{"registry", DiagStatus::Pass, "no entries"}));
}

TEST_F(DoctorRegistry, AliveOnlyWhenTheProcessLivesAndALoopbackListenerAnswers) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener);
  add("up", *platform::local_address(*listener), self);
  EXPECT_EQ(check_registry(false),
            (DiagResult{"registry", DiagStatus::Pass, "1 entries, all healthy"}));

  add("refusing", closed_address(), self);
  add("dead", *platform::local_address(*listener), dead_pid());
  // A row that something else wrote, under an id no listener of ours takes.
  sql("INSERT INTO agents (id, address, pid, started) VALUES ('a b/..', '" +
      *platform::local_address(*listener) + "', " + std::to_string(dead_pid()) + ", 't')");
  add("far", "10.255.255.1:9", self);  // never dialled: not a loopback address
  add("garbled", "not an address", self);
  // Does not read: left out.
  sql("INSERT INTO agents (id, address, pid, started) VALUES ('odd', 7, 'x', 't')");
  EXPECT_EQ(check_registry(false), (DiagResult{"registry", DiagStatus::Warn, "1 alive, 5 stale"}));

  // Only the rows of dead processes go, whatever their ids; live processes
  // keep theirs.
  EXPECT_EQ(check_registry(true),
            (DiagResult{"registry", DiagStatus::Warn, "1 alive, 5 stale -- cleaned"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"far", "garbled", "odd", "refusing", "up"}));
}

TEST_F(DoctorRegistry, AFileThatIsNoDatabaseFailsAndFixMovesItAside) {
  fs::create_directories(tamselery_dir());
  std::ofstream(file()) << std::string(4096, 'x');
  std::ofstream(tamselery_dir() / ".registry-wal") << "stale";
  EXPECT_EQ(check_registry(false),
            (DiagResult{"registry", DiagStatus::Fail,
                        "cannot open registry: file is not a database (pass --fix to move it aside)"}));

  const DiagResult fixed = check_registry(true);
  EXPECT_EQ(fixed.status, DiagStatus::Warn);
  EXPECT_TRUE(fixed.detail.starts_with(
      "cannot open registry: file is not a database -- moved aside to .registry.corrupt-"))
      << fixed.detail;
  const std::string moved = fixed.detail.substr(fixed.detail.rfind(' ') + 1);
  EXPECT_EQ(fs::file_size(tamselery_dir() / moved), 4096u);
  EXPECT_FALSE(fs::exists(tamselery_dir() / ".registry-wal"));

  // A listener registers afresh, and the doctor is content again.
  add("back", "127.0.0.1:1", dead_pid());
  EXPECT_EQ(check_registry(false).detail, "0 alive, 1 stale");
}

// The plain doctor reads a half-made registry the way the look-ups do, and
// says they cannot, mending nothing; --fix mends it, says so and goes on to
// the rows.
TEST_F(DoctorRegistry, AHalfMadeRegistryFailsUntilFixMendsIt) {
  add("gone", "127.0.0.1:1", dead_pid());
  leave_half_made(file(), HalfMade::HeaderAlone);
  const std::string half_made =
      "half-made: a process writing it died part-way, and look-ups cannot read it read-only";
  const std::string before = tree_facts(tamselery_dir());
  EXPECT_EQ(check_registry(false),
            (DiagResult{"registry", DiagStatus::Fail, half_made + " (pass --fix to mend it)"}));
  EXPECT_EQ(tree_facts(tamselery_dir()), before);

  EXPECT_EQ(check_registry(true), (DiagResult{"registry", DiagStatus::Warn,
                                              half_made + " -- mended; 0 alive, 1 stale -- cleaned"}));
  EXPECT_TRUE(sqlite::Database::open_read_only(file()));
  EXPECT_EQ(check_registry(false), (DiagResult{"registry", DiagStatus::Pass, "no entries"}));
}

// Where the file under a half-made WAL does not read either, no mend makes
// the look-ups read it: --fix moves the two aside, as it does a file that
// is no database, and a listener registers afresh.
TEST_F(DoctorRegistry, AHalfMadeRegistryOverAFileThatDoesNotReadIsMovedAsideByFix) {
  add("gone", "127.0.0.1:1", dead_pid());
  leave_half_made(file(), HalfMade::HeaderAlone);
  {
    std::fstream out(file(), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(100);
    out << std::string(3000, '\x5a');
  }
  const std::string half_made =
      "half-made: a process writing it died part-way, and look-ups cannot read it read-only";
  EXPECT_EQ(check_registry(false),
            (DiagResult{"registry", DiagStatus::Fail, half_made + " (pass --fix to mend it)"}));

  const DiagResult fixed = check_registry(true);
  EXPECT_EQ(fixed.status, DiagStatus::Warn);
  EXPECT_TRUE(fixed.detail.starts_with(half_made + " -- mend failed: ")) << fixed.detail;
  EXPECT_NE(fixed.detail.find("; moved aside to .registry.corrupt-"), std::string::npos)
      << fixed.detail;
  EXPECT_FALSE(fs::exists(file()));
  add("back", "127.0.0.1:1", dead_pid());
  EXPECT_EQ(check_registry(false).detail, "0 alive, 1 stale");
}

// The rows are read as every other opener reads them, the WAL and its
// index left for the look-ups; a lock that another process keeps on the
// registry is named, not read as a registry without its table.
TEST_F(DoctorRegistry, TheRowsAreReadLeavingTheWalAndALockIsNamed) {
  add("gone", "127.0.0.1:1", dead_pid());
  ASSERT_TRUE(fs::exists(file().native() + "-wal"));
  EXPECT_EQ(check_registry(false).detail, "0 alive, 1 stale");
  EXPECT_TRUE(fs::exists(file().native() + "-wal"));
  EXPECT_TRUE(fs::exists(file().native() + "-shm"));

  auto holder = sqlite::Database::open(file());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE"));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  const DiagResult locked = check_registry(false);
  EXPECT_EQ(locked.status, DiagStatus::Fail);
  EXPECT_TRUE(locked.detail.starts_with("cannot open registry: ")) << locked.detail;
  EXPECT_NE(locked.detail.find("locked"), std::string::npos) << locked.detail;
}

TEST_F(DoctorRegistry, AFolderInThePlaceOfTheFileIsAFailureLeftAlone) {
  fs::create_directories(file());
  const DiagResult row = check_registry(true);
  EXPECT_EQ(row.status, DiagStatus::Fail);
  EXPECT_TRUE(row.detail.starts_with("cannot open registry: ")) << row.detail;
  EXPECT_TRUE(fs::is_directory(file()));
}

}  // namespace
}  // namespace tamsel::test
