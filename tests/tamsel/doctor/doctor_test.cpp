/*
 * Tests for the doctor's home layout check (with and without --fix), its environment variable
 * check, and the full report from doctor_result. The layout tests follow one rule: a name that is
 * absent is listed as missing in a fixed order, while a symbolic link in a folder's place is named
 * but never entered or created through. The report tests fix the order and count of the twelve
 * rows, and show that a link in the layout cuts the report short only where a later check would go
 * inside.
 */
#include "tamsel/doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

using Doctor = HomeTest;

// In a fresh scratch home, all five names are missing, and they are listed in a fixed order, not
// in the order they happen to be found.
TEST_F(Doctor, LayoutNamesWhatIsMissingInOrder) {
  const fs::path home = scratch.vmr_home();
  EXPECT_EQ(check_home_layout(),
            (DiagResult{"vmr layout", DiagStatus::Fail,
                        "missing: tamselery, psyches/tracked, pulses, status, logs_latest"}));
  for (const char* name : {"tamselery", "status"}) fs::create_directories(home / name);
  std::ofstream(home / "pulses") << "";  // any kind of entry counts, but a link
  EXPECT_EQ(check_home_layout().detail, "missing: psyches/tracked, logs_latest");
  fs::remove(home / "status");
  // A link where status belongs is not counted as missing. It is named in a separate clause after
  // a semicolon, with its full path.
  fs::create_symlink("nowhere", home / "status");
  EXPECT_EQ(check_home_layout(),
            (DiagResult{"vmr layout", DiagStatus::Fail,
                        "missing: psyches/tracked, logs_latest; " + (home / "status").native() +
                            " is a symbolic link, which is not followed"}));
  fs::remove(home / "status");
  fs::create_directories(home / "status");
  fs::create_directories(home / "psyches" / "tracked");
  std::ofstream(home / "logs_latest") << "";
  // The pass detail names the home as a string, not as a quoted path.
  EXPECT_EQ(check_home_layout(), (DiagResult{"vmr layout", DiagStatus::Pass,
                                             "all subdirectories present at " + home.string()}));
}

// --fix makes what is missing as empty folders private to the user, and
// the next look finds the layout whole; a name that cannot be made fails.
TEST_F(Doctor, LayoutFixMakesTheMissingFolders) {
  // Only pulses exists at the start, so the other four names are created and the status is Warn
  // rather than Pass.
  const fs::path home = scratch.vmr_home();
  fs::create_directories(home / "pulses");
  EXPECT_EQ(check_home_layout(true),
            (DiagResult{"vmr layout", DiagStatus::Warn,
                        "missing: tamselery, psyches/tracked, status, logs_latest -- created"}));
  for (const char* name : {"tamselery", "psyches", "psyches/tracked", "status", "logs_latest"}) {
    const fs::file_status st = fs::symlink_status(home / name);
    EXPECT_EQ(st.type(), fs::file_type::directory) << name;
    // Each created folder must be exactly owner_all. The parent psyches, made on the way to
    // psyches/tracked, must be too.
    EXPECT_EQ(st.permissions(), fs::perms::owner_all) << name;
    EXPECT_TRUE(fs::is_empty(home / name) || std::string(name) == "psyches") << name;
  }
  EXPECT_EQ(check_home_layout(false).status, DiagStatus::Pass);

  fs::remove(home / "logs_latest");
  fs::remove_all(home / "psyches");
  // A file where psyches belongs makes psyches/tracked impossible to create. The detail then gives
  // the error after "could not create psyches/tracked: ".
  std::ofstream(home / "psyches") << "a file where a folder belongs";
  const DiagResult refused = check_home_layout(true);
  EXPECT_EQ(refused.status, DiagStatus::Fail);
  EXPECT_TRUE(refused.detail.starts_with(
      "missing: psyches/tracked, logs_latest -- could not create psyches/tracked: "))
      << refused.detail;
  // One name that cannot be made does not stop the others: logs_latest is still created.
  EXPECT_TRUE(fs::is_directory(home / "logs_latest")) << "what can be made is made";

  // Nothing is made through a link that stands in place of a folder.
  const fs::path elsewhere = scratch.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove(home / "psyches");
  fs::create_directory_symlink(elsewhere, home / "psyches");
  // Here the detail holds only the link clause, with no missing list, and elsewhere stays empty,
  // so nothing was created through the link.
  EXPECT_EQ(
      check_home_layout(true),
      (DiagResult{"vmr layout", DiagStatus::Fail,
                  (home / "psyches").native() + " is a symbolic link, which is not followed"}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A link in place of a layout folder is named in the layout's row. Only
// one where a later check would enter the store ends the report there;
// past one that nothing enters, every check still comes, as without it.
TEST_F(Doctor, ALinkInTheLayoutEndsTheReportOnlyWhereACheckGoesIn) {
  const fs::path home = scratch.vmr_home();
  const fs::path elsewhere = scratch.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const auto names = [](const DoctorReport& report) {
    std::vector<std::string> out;
    for (const ReportRow& row : report.rows) out.push_back(row.name);
    return out;
  };
  // Every layout folder is made first so the full report has no layout failures. Then each case
  // plants exactly one link.
  for (const char* name : {"tamselery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(home / name);
  }
  make_perch(home / "tamselery" / "s1", TestPerch{}.not_ready());  // offline: nothing to repair
  // The report from a whole layout is the baseline. In the cases that do not end early, the report
  // must match it name for name.
  const std::vector<std::string> every = names(doctor_result(true));
  ASSERT_NE(std::find(every.begin(), every.end(), "perch:s1"), every.end());
  const struct {
    const char* planted;
    bool ends;
  } cases[] = {{"logs_latest", false}, {"pulses", false}, {"tamselery", true},
               {"psyches", true},      {"status", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    // The real folder is moved aside and put back at the end of each case, so the next case starts
    // from a whole layout again.
    const fs::path kept = scratch.root() / "kept";
    fs::rename(home / c.planted, kept);
    fs::create_directory_symlink(elsewhere, home / c.planted);
    const DoctorReport report = doctor_result(true);
    EXPECT_EQ(report.rows.at(0),
              (ReportRow{"vmr layout", "fail",
                         (home / c.planted).native() + " is a symbolic link, which is not followed"}));
    const std::vector<std::string> shown = names(report);
    // An early end leaves only the first two rows, the layout and env vars, following the order
    // fixed in FreshHomeGivesEveryCheckInOrder.
    EXPECT_EQ(shown, c.ends ? std::vector<std::string>(every.begin(), every.begin() + 2) : every);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(home / c.planted);
    fs::rename(kept, home / c.planted);
  }
}

TEST_F(Doctor, EnvVarsCountAnEmptyValueAsSet) {
  // This hint is added after the missing list whenever anything is missing.
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
  EXPECT_EQ(check_env_vars(),
            (DiagResult{"env vars", DiagStatus::Warn, "missing: $TAMSEL, $LIVE" + hint}));
  scratch.set_env("TAMSEL", "");
  EXPECT_EQ(check_env_vars().detail, "missing: $LIVE" + hint);
  scratch.set_env("TAMSEL", std::nullopt);
  scratch.set_env("LIVE", "/bin/live");
  EXPECT_EQ(check_env_vars().detail, "missing: $TAMSEL" + hint);
  // A value that is not valid UTF-8 is treated like an unset variable, while an empty one counts
  // as set.
  scratch.set_env("TAMSEL", "\xff\xfe");  // not UTF-8: missing
  EXPECT_EQ(check_env_vars().detail, "missing: $TAMSEL" + hint);
  scratch.set_env("TAMSEL", "/bin/tamsel");
  EXPECT_EQ(check_env_vars(),
            (DiagResult{"env vars", DiagStatus::Pass, "$TAMSEL and $LIVE both set"}));
}

// A fresh home yields all twelve rows in this order. Sync and env vars warn there, and the layout
// fails.
TEST_F(Doctor, FreshHomeGivesEveryCheckInOrder) {
  const DoctorReport first = doctor_result(false);
  std::vector<std::string> names;
  for (const auto& row : first.rows) names.push_back(row.name + "/" + row.status);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "vmr layout/fail", "env vars/warn", "stale perches/pass", "orphan dirs/pass",
                       "registry/pass", "pid files/pass", "spool capacity/pass", "tracked/pass",
                       "sync/warn", "duplicate perches/pass", "orphan psyches/pass",
                       "orphan workers/pass"}));
  // Each row is counted under exactly one of pass, warn or fail.
  EXPECT_EQ(first.pass + first.warn + first.fail, first.rows.size());
  EXPECT_EQ(first.rows[0].detail, "missing: tamselery, psyches/tracked, pulses, status, logs_latest");

  const DoctorReport second = doctor_result(false);
  // By the second run only pulses and logs_latest are missing, so the first run, even without fix,
  // leaves the other three folders in place.
  EXPECT_EQ(second.rows[0].detail, "missing: pulses, logs_latest");
  EXPECT_EQ(second.rows.size(), first.rows.size());
}

// With PATH pointing at an empty folder, git cannot be found. Even so, all twelve rows appear and
// the last check still runs.
TEST_F(Doctor, WithoutGitEveryCheckStillRuns) {
  const fs::path empty = scratch.root() / "nobin";
  fs::create_directories(empty);
  scratch.set_env("PATH", empty.string());
  const DoctorReport report = doctor_result(true);
  ASSERT_EQ(report.rows.size(), 12u);
  EXPECT_EQ(report.rows[7], (ReportRow{"tracked", "fail",
                                       "git missing -- tracked-dir not versioned "
                                       "(commune/signoff still functional)"}));
  EXPECT_EQ(report.rows.back().name, "orphan workers");
}

}  // namespace
}  // namespace tamsel::test
