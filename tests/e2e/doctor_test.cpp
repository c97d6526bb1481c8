// The doctor end to end: the built binary checks a scratch home, repairs it
// with --fix, and what it prints is read back row by row.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string status;
  std::string name;
  std::string detail;
};

// The rows of a printed report: "<status>  <name><padding>  <detail>", up to
// the blank line before the tallies.
std::vector<Row> rows_of(const std::string& out) {
  std::vector<Row> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    Row row{line.substr(0, 4), "", ""};
    const std::string rest = line.substr(6);
    const std::size_t end = rest.find("  ");
    row.name = rest.substr(0, end);
    if (end != std::string::npos) row.detail = rest.substr(rest.find_first_not_of(' ', end));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string tallies_of(const std::string& out) {
  const std::size_t at = out.find("\n\n");
  return at == std::string::npos ? "" : out.substr(at + 2);
}

const Row* find(const std::vector<Row>& rows, const std::string& name) {
  for (const Row& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

using DoctorE2e = HomeTest;

TEST_F(DoctorE2e, AFreshHomeInTheOrderOfTheChecks) {
  const RunResult first = run_tamsel({"doctor"});
  EXPECT_EQ(first.exit_code, 1);  // the layout row fails
  EXPECT_EQ(first.err, "");
  const std::vector<Row> rows = rows_of(first.out);
  std::vector<std::string> seen;
  for (const Row& row : rows) seen.push_back(row.status + " " + row.name);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "fail vmr layout", "warn env vars", "pass stale perches", "pass orphan dirs",
                      "pass registry", "pass pid files", "pass spool capacity", "pass tracked",
                      "warn sync", "pass duplicate perches", "pass orphan psyches",
                      "pass orphan workers"}));
  EXPECT_EQ(rows[0].detail, "missing: tamselery, psyches/tracked, pulses, status, logs_latest");
  EXPECT_EQ(rows[1].detail,
            "missing: $TAMSEL, $LIVE (restart Claude Code to re-run the SessionStart hook)");
  EXPECT_EQ(rows[7].detail, "not yet initialized (will auto-init on first commune/signoff)");
  EXPECT_EQ(tallies_of(first.out), "9 pass, 2 warn, 1 fail\n");

  const RunResult second = run_tamsel({"doctor"}, {});
  EXPECT_EQ(rows_of(second.out).at(0).detail, "missing: pulses, logs_latest");

  for (const char* name : {"pulses", "logs_latest"}) fs::create_directories(scratch.vmr_home() / name);
  scratch.set_env("TAMSEL", "/x/tamsel");
  scratch.set_env("LIVE", "/x/tamsel live");
  const RunResult healthy = run_tamsel({"doctor"});
  EXPECT_EQ(healthy.exit_code, 0) << healthy.out;  // the sync row warns, nothing fails
  EXPECT_EQ(tallies_of(healthy.out), "11 pass, 1 warn, 0 fail\n");
}

// Nothing the system runs makes logs_latest, nor pulses before the first
// alarm: --fix makes the missing folders, and from then on a healthy home
// passes (the sync row only warns).
TEST_F(DoctorE2e, FixMakesTheLayoutWholeSoAHealthyHomePasses) {
  scratch.set_env("TAMSEL", "/x/tamsel");
  scratch.set_env("LIVE", "/x/tamsel live");
  const RunResult look = run_tamsel({"doctor"});
  EXPECT_EQ(look.exit_code, 1);
  EXPECT_EQ(rows_of(look.out).at(0).status + " " + rows_of(look.out).at(0).name, "fail vmr layout");

  const RunResult fix = run_tamsel({"doctor", "--fix"});
  EXPECT_EQ(fix.exit_code, 0) << fix.out;
  const Row repaired = rows_of(fix.out).at(0);
  EXPECT_EQ(repaired.name, "vmr layout");
  EXPECT_EQ(repaired.status, "warn");
  EXPECT_EQ(repaired.detail, "missing: pulses, logs_latest -- created");

  const RunResult after = run_tamsel({"doctor"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_EQ(rows_of(after.out).at(0).status, "pass");
  EXPECT_EQ(tallies_of(after.out), "11 pass, 1 warn, 0 fail\n");
}

// A perch left by a listener that died, and the pid file of a wrapper that
// died: reported, then repaired, with nothing signalled on the way (the
// recorded 4294967295 would be -1, every process of the user, as a pid_t).
TEST_F(DoctorE2e, StalePerchAndDeadWrapperAreRepairedWithoutASignal) {
  Background bystander(Background::Program{"/bin/sleep"}, {"60"});
  const fs::path perch = make_perch(tamselery_dir() / "s1");  // ready, pid 4294967295
  const fs::path pid_file = status_dir() / ".psyche-wrapper-s1.pid";
  std::ofstream(pid_file) << "4294967295\n";

  const RunResult look = run_tamsel({"doctor"});
  std::vector<Row> rows = rows_of(look.out);
  ASSERT_NE(find(rows, "perch:s1"), nullptr) << look.out;
  EXPECT_EQ(find(rows, "perch:s1")->detail, "stale (pid + parent_pid dead)");
  ASSERT_NE(find(rows, "pid:.psyche-wrapper-s1.pid"), nullptr) << look.out;
  EXPECT_EQ(find(rows, "pid:.psyche-wrapper-s1.pid")->detail, "dead pid 4294967295");
  EXPECT_TRUE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(pid_file));

  const RunResult fix = run_tamsel({"doctor", "--fix"});
  rows = rows_of(fix.out);
  EXPECT_EQ(find(rows, "perch:s1")->detail, "stale -- removed ready file");
  EXPECT_EQ(find(rows, "pid:.psyche-wrapper-s1.pid")->detail, "dead pid 4294967295 -- removed");
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(bystander.pid())));

  rows = rows_of(run_tamsel({"doctor"}).out);
  EXPECT_EQ(find(rows, "stale perches")->detail, "0 active, 0 stale");
  EXPECT_EQ(find(rows, "pid files")->detail, "0 wrapper pid files, all alive");
  EXPECT_EQ(find(rows, "perch:s1")->detail, "OFFLINE self perch (persists per D-05)");
}

// A running listener answers the probe and keeps its row through --fix; a
// row left by a dead one goes.
TEST_F(DoctorE2e, ALiveListenerIsHealthyAndKeepsItsRegistration) {
  Background listener({"poll", "s2", "listen"});
  ASSERT_TRUE(eventually([&] {
    return lookup_agent(test::id("s2"), tamselery_dir()).value_or(Registration{}).pid ==
           static_cast<std::uint32_t>(listener.pid());
  }));
  ASSERT_TRUE(register_agent(test::id("gone"), "127.0.0.1:1", 4294967295u, tamselery_dir()));
  std::vector<Row> rows = rows_of(run_tamsel({"doctor", "--fix"}).out);
  EXPECT_EQ(find(rows, "registry")->detail, "1 alive, 1 stale -- cleaned");
  rows = rows_of(run_tamsel({"doctor"}).out);
  EXPECT_EQ(find(rows, "registry")->detail, "1 entries, all healthy");
  EXPECT_EQ(lookup_agent(test::id("s2"), tamselery_dir()).value_or(Registration{}).pid,
            static_cast<std::uint32_t>(listener.pid()));
}

// What `list` says doctor --fix does with the orphans it warns about is what
// doctor --fix then does: the bare one goes; the one holding a message, the
// Self whose record does not read and the perch nested in it stay.
TEST_F(DoctorE2e, ListTellsWhichOrphansTheRepairRemoves) {
  const fs::path root = tamselery_dir();
  fs::create_directories(root / "bare");
  fs::create_directories(root / "mailed" / "inbox");
  std::ofstream(root / "mailed" / "inbox" / "1-1.msg") << "waiting for its agent";
  fs::create_directories(root / "taken" / "nested" / "taken-w1");
  std::ofstream(root / "taken" / "info.json") << "not a record";
  for (const char* dir : {"bare", "mailed", "taken", "taken/nested/taken-w1"}) {
    set_age(root / dir, std::chrono::minutes(5));
  }
  EXPECT_EQ(run_tamsel({"list"}).err,
            "WARNING: 4 perch directories without a usable info.json (doctor --fix removes 1, "
            "keeps 3)\n");

  const RunResult fix = run_tamsel({"doctor", "--fix"});
  EXPECT_NE(fix.err.find("CLEANED:bare (orphan top-level"), std::string::npos) << fix.err;
  EXPECT_FALSE(fs::exists(root / "bare"));
  for (const char* dir : {"mailed", "taken", "taken/nested/taken-w1"}) {
    EXPECT_TRUE(fs::exists(root / dir)) << dir;
  }
  EXPECT_EQ(run_tamsel({"list"}).err,
            "WARNING: 3 perch directories without a usable info.json (doctor --fix keeps them)\n");
}

// A perch folder this user may not read: `list` does not promise its
// removal, and doctor --fix reports it as one that does not read and leaves
// it. Root reads every folder, so there is nothing to see as root.
TEST_F(DoctorE2e, APerchFolderThatDoesNotReadIsKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder whatever its mode";
  const fs::path sealed = tamselery_dir() / "sealed";
  fs::create_directories(sealed);
  std::ofstream(sealed / "info.json") << R"({"tamsel_id":"sealed"})";
  set_age(sealed, std::chrono::minutes(5));
  fs::permissions(sealed, fs::perms::none);
  struct Reopen {
    fs::path dir;
    ~Reopen() { fs::permissions(dir, fs::perms::owner_all); }
  } reopen{sealed};

  EXPECT_EQ(run_tamsel({"list"}).err,
            "WARNING: 1 perch directory without a usable info.json (doctor --fix keeps it)\n");
  const RunResult fix = run_tamsel({"doctor", "--fix"});
  EXPECT_EQ(fix.err.find("CLEANED"), std::string::npos) << fix.err;
  const std::vector<Row> rows = rows_of(fix.out);
  const Row* row = find(rows, "perch:sealed");
  ASSERT_NE(row, nullptr) << fix.out;
  EXPECT_EQ(row->detail, "top-level dir that does not read (kept: it may hold a record or messages)");
  fs::permissions(sealed, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(sealed / "info.json"));
}

TEST_F(DoctorE2e, AnUnreadableRegistryFailsUntilFixMovesItAside) {
  fs::create_directories(tamselery_dir());
  std::ofstream(tamselery_dir() / ".registry") << std::string(2048, 'x');
  const RunResult look = run_tamsel({"doctor"});
  EXPECT_EQ(look.exit_code, 1);
  EXPECT_EQ(find(rows_of(look.out), "registry")->status, "fail");
  run_tamsel({"doctor", "--fix"});
  EXPECT_EQ(find(rows_of(run_tamsel({"doctor"}).out), "registry")->detail,
            "no registry database (normal if never used TCP)");
}

TEST_F(DoctorE2e, ASyncTokenNeverShows) {
  const std::string settings =
      R"({"sync": {"state": "enabled", "remote_url": "https://x-access-token:tok_SECRET@example.com/r.git",)"
      R"( "consecutive_failures": 1, "last_failure_reason": "nonzero: fatal: https://tok_SECRET@example.com/r.git",)"
      R"( "next_retry_after_ts": "2099-01-01T00:00:00Z"}})";
  write_file(scratch.vmr_home() / "settings.json", settings);
  write_file(scratch.vmr_home() / "psyches" / "tracked" / "agents" / "s1" / ".git", "gitdir: x");
  const RunResult r = run_tamsel({"doctor"});
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  const std::vector<Row> rows = rows_of(r.out);
  EXPECT_EQ(find(rows, "sync")->detail, "enabled; remote=https://***@example.com/r.git");
  EXPECT_EQ(find(rows, "sync:agent:a-s1")->detail,
            "last-ok=- last-err=nonzero: fatal: https://***@example.com/r.git "
            "retry-after=2099-01-01T00:00:00Z");
  EXPECT_EQ(read_file(scratch.vmr_home() / "settings.json"), settings);  // the stored value stays
}

}  // namespace
}  // namespace tamsel::test
