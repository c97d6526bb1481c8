/*
 * Tests atomic_write_string, which writes text to a temporary named target.tmp.pid.n beside the
 * target and renames it over the target. It also tests remove_dead_temporaries, the commune cursor
 * helpers and fallback_session_id. The checks look at the result on success and on each failure
 * path, confirm that no temporary stays in the folder, and show that racing threads and processes
 * never expose a torn file. AtomicWrite gives each test an empty folder d under a scratch root.
 */
#include "common/perch/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::HomeTest;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names are sorted, so comparisons do not depend on the order of the listing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicWrite : public ::testing::Test {
 protected:
  test::ScratchHome scratch;
  fs::path dir = scratch.root() / "d";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  const fs::path target = dir / "cursor";
  ASSERT_TRUE(atomic_write_string(target, "123").has_value());
  EXPECT_EQ(read_file(target), "123");
  ASSERT_TRUE(atomic_write_string(target, "456").has_value());
  EXPECT_EQ(read_file(target), "456");
  // Empty text still replaces the target.
  ASSERT_TRUE(atomic_write_string(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"cursor"});
}

TEST_F(AtomicWrite, AMissingFolderIsAnErrorAndNothingIsCreated) {
  const auto r = atomic_write_string(dir / "no" / "file", "x");
  ASSERT_FALSE(r.has_value());
  // The error carries the system's message text for the missing folder.
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
  // Neither a temporary nor the missing folder is created in dir.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(AtomicWrite, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporary) {
  const fs::path target = dir / "busy";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  const auto r = atomic_write_string(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The temporary written before the failed rename is gone.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"busy"});
}

// A write cut short (the file-size limit stands in for a full disk) keeps
// the old text and leaves no temporary.
TEST_F(AtomicWrite, AFailedWriteKeepsTheOldTextAndRemovesTheTemporary) {
  const fs::path target = dir / "info.json";
  ASSERT_TRUE(atomic_write_string(target, "old").has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Files may grow to only 16 bytes, so the 4096-byte write is cut short.
    struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child exits 0 only if the write failed with the file-size error text.
    const auto r = atomic_write_string(target, std::string(4096, 'n'));
    ::_exit(!r && r.error().message.find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent, which is not under the limit, still reads the old text.
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"info.json"});
}

// Racing writers of one target: a reader only ever sees one writer's whole
// text, never a torn or empty file, and no temporary is left behind.
TEST_F(AtomicWrite, RacingWritersNeverLeaveATornFile) {
  const fs::path target = dir / "info.json";
  // The three texts differ in size and letter, so the reader can tell a whole text from any mix or
  // cut.
  const std::string texts[] = {std::string(64 * 1024, 'a'), std::string(48 * 1024, 'b'),
                               std::string(80 * 1024, 'c')};
  // Seeding the target first means every read should find one of the three texts.
  ASSERT_TRUE(atomic_write_string(target, texts[0]).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> writers;
  for (const auto& text : texts) {
    writers.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        if (!atomic_write_string(target, text)) ++failures;
      }
    });
  }
  // Reads until all writers finish; anything other than a whole text counts as torn.
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(target);
      if (seen != texts[0] && seen != texts[1] && seen != texts[2]) ++torn;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"info.json"});
}

TEST_F(AtomicWrite, WritersInSeveralProcessesNeverShareATemporary) {
  const fs::path target = dir / "sessions.log";
  std::vector<pid_t> children;
  for (char c : {'x', 'y', 'z'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string text(32 * 1024, c);
      bool ok = true;
      // The write comes before && ok, so all 100 writes run even after one fails, and the exit
      // code still reports the failure.
      for (int i = 0; i < 100; ++i) ok = atomic_write_string(target, text).has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string left = read_file(target);
  // The survivor is one child's whole text: 32 KiB of a single letter.
  ASSERT_EQ(left.size(), 32u * 1024);
  EXPECT_EQ(left.find_first_not_of(left[0]), std::string::npos);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"sessions.log"});
}

// The temporaries that dead writers of a target left go; those of a
// writer that runs, of this process and of other targets stay, and so does
// anything that only looks like one.
TEST_F(AtomicWrite, TheTemporariesOfDeadWritersOfATargetGo) {
  // A child that exits at once gives a pid known to be dead once waitpid has reaped it.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // A child held in pause gives a pid that stays running until it is killed below.
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);
  const std::string of_dead = ".tmp." + std::to_string(dead) + ".3";
  // These names are kept: the target itself, temporaries of the running pid and of this process,
  // the dead pid's suffix on another target, a non-numeric pid, a missing counter, and the
  // near-miss tmpl.
  const std::vector<std::string> kept = {
      "record",
      "record.tmp." + std::to_string(running) + ".0",
      "record.tmp." + std::to_string(::getpid()) + ".1",
      "other" + of_dead,
      "record.tmp.x.1",
      "record.tmp." + std::to_string(dead) + ".",
      "record.tmpl." + std::to_string(dead) + ".1",
  };
  for (const std::string& name : kept) std::ofstream(dir / name) << "x";
  // The only file expected to go: record.tmp, then the dead pid, then 3.
  std::ofstream(dir / ("record" + of_dead)) << "x";
  fs::create_directory(dir / ("record.tmp." + std::to_string(dead) + ".9"));
  remove_dead_temporaries(dir / "record");
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  std::vector<std::string> expected = kept;
  expected.push_back("record.tmp." + std::to_string(dead) + ".9");  // a folder is no temporary
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
}

TEST_F(HomeTest, CommuneCursorIsWrittenIntoTheFlatPerchOnly) {
  const fs::path perches = scratch.vmr_home() / "tamselery";
  // The cursor path is inside the id's flat perch folder.
  EXPECT_EQ(last_commune_epoch_path("pemrose").value(),
            perches / "pemrose" / ".last-commune-epoch");

  write_last_commune_epoch("ghost", 1713600000);  // no perch: nothing happens
  EXPECT_FALSE(fs::exists(perches / "ghost"));

  fs::create_directories(perches / "testagent");
  write_last_commune_epoch("testagent", 1713600000);
  EXPECT_EQ(read_file(perches / "testagent" / ".last-commune-epoch"), "1713600000");
  // A negative epoch is written as signed decimal text and replaces the old value.
  write_last_commune_epoch("testagent", -42);
  EXPECT_EQ(read_file(perches / "testagent" / ".last-commune-epoch"), "-42");
  // Only the cursor file is in the perch; no temporary remains.
  EXPECT_EQ(names_in(perches / "testagent"), std::vector<std::string>{".last-commune-epoch"});

  // An id with a path part writes nothing and yields no path.
  write_last_commune_epoch("../testagent", 1);
  EXPECT_FALSE(last_commune_epoch_path("../x").has_value());
}

// The id is clock nanoseconds, a dash, then the pid; two calls in a row give non-decreasing
// nanoseconds.
TEST(FallbackSessionId, ClockNanosecondsThenTheProcessId) {
  const std::string a = fallback_session_id();
  const std::string b = fallback_session_id();
  const std::string pid_part = "-" + std::to_string(::getpid());
  ASSERT_TRUE(a.ends_with(pid_part));
  ASSERT_TRUE(b.ends_with(pid_part));
  const std::string nanos_a = a.substr(0, a.size() - pid_part.size());
  const std::string nanos_b = b.substr(0, b.size() - pid_part.size());
  EXPECT_EQ(nanos_a.find_first_not_of("0123456789"), std::string::npos);
  // The nanosecond part has no leading zero.
  EXPECT_NE(nanos_a[0], '0');
  EXPECT_GE(nanos_a.size(), 19u);  // past 2001 the count has 19 digits
  EXPECT_LE(std::stoull(nanos_a), std::stoull(nanos_b));
}

}  // namespace
}  // namespace tamsel
