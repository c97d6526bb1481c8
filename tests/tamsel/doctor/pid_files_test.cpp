#include "tamsel/doctor/pid_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/perch/home.hpp"
#include "platform/process.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class DoctorPidFiles : public HomeTest {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(status_dir() / name) << text;
  }
};

TEST_F(DoctorPidFiles, CountsLiveFilesAndIgnoresWhatDoesNotParse) {
  EXPECT_EQ(check_wrapper_pid_files(false),
            (DiagRows{{"pid files", DiagStatus::Pass, "0 wrapper pid files, all alive"}}));
  const auto wrappers = StandIn::wrapper({"a", "b"});
  write(".psyche-wrapper-a.pid", " " + wrappers.pid("a") + "\n");
  write(".psyche-wrapper-b.pid", "+" + wrappers.pid("b"));
  write(".psyche-wrapper-c.pid", "abc");
  write(".psyche-wrapper-d.pid", "-5");
  write("psyche-wrapper-e.pid", "4294967295");  // not a wrapper pid file by its name
  write("s1.json", "{}");
  EXPECT_EQ(check_wrapper_pid_files(false),
            (DiagRows{{"pid files", DiagStatus::Pass, "2 wrapper pid files, all alive"}}));
}

// A pid that another process has taken (a wrapper of another Self, a
// program that is no wrapper) names a dead wrapper.
TEST_F(DoctorPidFiles, DeadFilesAreReportedAndFixDeletesThem) {
  const std::uint32_t gone = dead_pid();
  const auto wrapper = StandIn::wrapper({"s3"});
  Background unrelated(Background::Program{"/bin/sleep"}, {"60"});
  const std::string taken = std::to_string(unrelated.pid());
  write(".psyche-wrapper-s1.pid", std::to_string(gone) + "\n");
  write(".psyche-wrapper-s2.pid", "4294967295");
  write(".psyche-wrapper-s3.pid", wrapper.pid());
  write(".psyche-wrapper-s4.pid", wrapper.pid());
  write(".psyche-wrapper-s5.pid", taken);
  DiagRows rows = check_wrapper_pid_files(false);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (DiagRows{
                      {"pid:.psyche-wrapper-s1.pid", DiagStatus::Warn,
                       "dead pid " + std::to_string(gone)},
                      {"pid:.psyche-wrapper-s2.pid", DiagStatus::Warn, "dead pid 4294967295"},
                      {"pid:.psyche-wrapper-s4.pid", DiagStatus::Warn, "dead pid " + wrapper.pid()},
                      {"pid:.psyche-wrapper-s5.pid", DiagStatus::Warn, "dead pid " + taken},
                  }));

  rows = check_wrapper_pid_files(true);
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows[1], (DiagResult{"pid:.psyche-wrapper-s2.pid", DiagStatus::Warn,
                                 "dead pid 4294967295 -- removed"}));
  for (const char* name : {"s1", "s2", "s4", "s5"}) {
    EXPECT_FALSE(fs::exists(status_dir() / (std::string(".psyche-wrapper-") + name + ".pid")));
  }
  EXPECT_TRUE(fs::exists(status_dir() / ".psyche-wrapper-s3.pid"));
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(unrelated.pid())));
  EXPECT_EQ(check_wrapper_pid_files(true)[0].detail, "1 wrapper pid files, all alive");
}

}  // namespace
}  // namespace tamsel::test
