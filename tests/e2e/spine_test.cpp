// The spine supervisor end to end: `live boot-spine` starts the spine loop,
// which starts its touch loop; the touch finds a psyche wrapper dead by its
// pid file and tells the spine, which tells the psyche's Self through its
// real listener. Either loop's end ends the other.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "common/perch/ancestry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perches.hpp"
#include "base/text_file.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/live_agents.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class Spine : public HomeTest {
 protected:
  void TearDown() override { end_spine("main-spine"); }

  // A Self whose psyche perch is up while its wrapper's pid file names a
  // process that is gone.
  static void dead_psyche(const std::string& self) {
    make_perch(tamselery_dir() / self / "nested" / (self + "-psyche"),
               TestPerch{}.with_state("psyche"));
    write_file(status_dir() / (".psyche-wrapper-" + self + ".pid"), std::to_string(dead_pid()));
  }
  static std::string log(const std::string& loop, const std::string& id) {
    return read_text_file(vmr_home() / "logs" / (loop + "-" + id + ".log")).value_or("");
  }
  static bool logged(const std::string& loop, const std::string& id, const std::string& text) {
    return eventually([&] { return log(loop, id).find(text) != std::string::npos; });
  }
  static std::uint32_t recorded_pid(const std::string& id) {
    return get_pid_from_info(tamselery_dir() / id).value_or(0);
  }
  // Boots the pair and gives the spine's pid.
  static std::uint32_t boot() {
    RunResult booted = run_tamsel({"live", "boot-spine", "main"});
    EXPECT_EQ(booted.exit_code, 0) << booted.err;
    const std::uint32_t pid = recorded_pid("main-spine");
    EXPECT_EQ(booted.out, "STARTED:main-spine touch=main-touch pid=" + std::to_string(pid) + "\n");
    EXPECT_TRUE(eventually([] { return is_perch_online("main-touch"); }));
    return pid;
  }
  static std::string report(const std::string& self) {
    return "<EVENT type=\"msg\" from=\"main-spine\">PSYCHE_DEAD: " + self +
           "-psyche<br>Its wrapper ended without a signoff; live revive " + self +
           " starts its next generation.</EVENT>";
  }
};

TEST_F(Spine, ADeadPsycheIsReportedToItsSelfOnce) {
  auto self = listen_as("pemrose");
  dead_psyche("pemrose");
  const std::uint32_t spine = boot();
  EXPECT_EQ(self->read_line(), report("pemrose"));

  // A second boot starts nothing; both loops show in the listing.
  RunResult again = run_tamsel({"live", "boot-spine", "main"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "ALREADY_LIVE:main-spine (spine pid " + std::to_string(spine) +
                           " is running; nothing started)\n");
  const std::string listed = run_tamsel({"list"}).out;
  EXPECT_NE(listed.find("SPINE:main-spine\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("TOUCH:main-touch\n"), std::string::npos) << listed;

  // A later death is told in a round that sees the first one again.
  auto other = listen_as("quill");
  dead_psyche("quill");
  EXPECT_EQ(other->read_line(), report("quill"));
  const std::string spine_log = log("spine-wrapper", "main-spine");
  EXPECT_EQ(spine_log.find("[PSYCHE-DEAD] pemrose-psyche: reported to pemrose"),
            spine_log.rfind("[PSYCHE-DEAD] pemrose-psyche"))
      << spine_log;
}

TEST_F(Spine, EitherLoopsEndEndsThePair) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t spine)> end;
    // What each loop logs as it ends; "" for one that is killed and logs nothing.
    std::string spine_ended;
    std::string touch_ended;
  } cases[] = {
      {"stop the spine",
       [](std::uint32_t) {
         EXPECT_EQ(run_tamsel({"stop", "main-spine"}).out, "STOPPED:main-spine\n");
       },
       "", "touch ended: spine main-spine is gone\n"},
      {"stop the touch",
       [](std::uint32_t) {
         EXPECT_EQ(run_tamsel({"stop", "main-touch"}).out, "STOPPED:main-touch\n");
       },
       "spine ended: touch main-touch pid ", ""},
      {"terminate the spine",
       [](std::uint32_t spine) {
         if (spine != 0) ::kill(static_cast<pid_t>(spine), SIGTERM);  // never our group
       },
       "spine ended: stopped by SIGTERM\n", "touch ended: spine main-spine is gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t spine = boot();
    const std::uint32_t touch = recorded_pid("main-touch");
    c.end(spine);
    EXPECT_TRUE(eventually(
        [&] { return !platform::is_process_alive(spine) && !platform::is_process_alive(touch); }));
    EXPECT_FALSE(is_perch_online("main-spine"));
    EXPECT_FALSE(is_perch_online("main-touch"));
    if (!c.spine_ended.empty()) {
      EXPECT_TRUE(logged("spine-wrapper", "main-spine", c.spine_ended));
    }
    if (!c.touch_ended.empty()) {
      EXPECT_TRUE(logged("touch-wrapper", "main-touch", c.touch_ended));
    }
    fs::remove(vmr_home() / "logs" / "spine-wrapper-main-spine.log");
    fs::remove(vmr_home() / "logs" / "touch-wrapper-main-touch.log");
  }
}

// A spine stopped and booted again at once gets a touch of its own: the
// old touch ends without taking the new one's perch offline, and a death
// is told once.
TEST_F(Spine, ASpineBootedAgainAtOnceHasOneTouch) {
  const std::uint32_t first = boot();
  const std::uint32_t old_touch = recorded_pid("main-touch");
  EXPECT_EQ(run_tamsel({"stop", "main-spine"}).out, "STOPPED:main-spine\n");
  ASSERT_TRUE(eventually([&] { return !platform::is_process_alive(first); }));
  const std::uint32_t second = boot();
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(old_touch); }));
  EXPECT_NE(recorded_pid("main-touch"), old_touch);
  EXPECT_TRUE(is_perch_online("main-touch"));
  EXPECT_TRUE(platform::is_process_alive(second));

  auto self = listen_as("pemrose");
  dead_psyche("pemrose");
  EXPECT_EQ(self->read_line(), report("pemrose"));
  EXPECT_TRUE(logged("touch-wrapper", "main-touch", "[PSYCHE-DEAD] pemrose-psyche"));
  const std::string touch_log = log("touch-wrapper", "main-touch");
  EXPECT_EQ(touch_log.find("[PSYCHE-DEAD] pemrose-psyche"),
            touch_log.rfind("[PSYCHE-DEAD] pemrose-psyche"))
      << touch_log;
}

TEST_F(Spine, IdsOutsideTheRuleStartNothing) {
  const std::string long_base(59, 'a');  // "<base>-spine" would be 65 bytes
  struct Case {
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {{"live", "boot-spine", "../x"}, "INVALID_ID:../x"},
      {{"live", "boot-spine", "pemrose-psyche"}, "INVALID_ID:pemrose-psyche"},
      {{"live", "boot-spine", "main-spine"}, "INVALID_ID:main-spine"},
      {{"live", "boot-spine", "main-w3"}, "INVALID_ID:main-w3"},
      {{"live", "boot-spine", long_base}, "INVALID_ID:" + long_base},
      {{"_spine-wrapper", "main", "main-touch"}, "INVALID_ID:main"},
      {{"_spine-wrapper", "main-spine", "main-spine"}, "INVALID_ID:main-spine"},
      {{"_touch-wrapper", "main-spine", "../main-touch"}, "INVALID_ID:../main-touch"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tamsel(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.refused;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.refused + "\n");
  }
  EXPECT_FALSE(fs::exists(vmr_home() / "tamselery" / "main-spine"));
  EXPECT_FALSE(fs::exists(vmr_home() / "tamselery" / "main-touch"));
  EXPECT_FALSE(fs::exists(vmr_home() / "logs"));
}

}  // namespace
}  // namespace tamsel::test
