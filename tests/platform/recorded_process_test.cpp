#include "platform/recorded_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/process.hpp"
#include "support/background.hpp"

namespace tamsel::platform {
namespace {

using namespace std::chrono_literals;

RecordedProcess record(pid_t pid, std::vector<std::string> commands = {}, std::string id = {},
                       FileTime recorded = std::chrono::system_clock::now()) {
  return RecordedProcess{.pid = static_cast<std::uint32_t>(pid),
                         .recorded = recorded,
                         .commands = std::move(commands),
                         .id = std::move(id)};
}

// The stand-in passes for `tamsel poll me listen`; a real sleep is another
// program that may have taken a recorded id.
TEST(RecordedProcess, IsTheOneOnlyAsThisProgramWithItsWordsStartedBeforeItsRecord) {
  test::Background listener(test::Background::Program{TAMSEL_STAND_IN}, {"poll", "me", "listen"});
  test::Background sleeper(test::Background::Program{"/bin/sleep"}, {"60"});
  const auto now = std::chrono::system_clock::now();
  const struct {
    const char* what;
    RecordedProcess record;
    bool alive;
  } cases[] = {
      {"the listener", record(listener.pid(), {"poll"}, "me"), true},
      {"one of its commands", record(listener.pid(), {"_spine-wrapper", "poll"}, "me"), true},
      {"another id", record(listener.pid(), {"poll"}, "you"), false},
      {"the command is no id", record(listener.pid(), {"poll"}, "poll"), false},
      {"another command", record(listener.pid(), {"_psyche-wrapper"}, "me"), false},
      {"started after its record", record(listener.pid(), {"poll"}, "me", now - 1h), false},
      {"another program", record(sleeper.pid(), {"poll"}, "me"), false},
      {"any program will do", record(sleeper.pid()), true},
      {"any program, started after", record(sleeper.pid(), {}, {}, now - 1h), false},
      {"no process", record(0), false},
      {"beyond INT32_MAX", RecordedProcess{.pid = 4294967295u, .recorded = now}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_recorded_process_alive(c.record), c.alive) << c.what;
}

TEST(RecordedProcess, AZombieIsNoLongerTheOne) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(is_recorded_process_alive(record(child)));
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(Terminate, EndsOnlyTheProcessTheRecordMeans) {
  test::Background listener(test::Background::Program{TAMSEL_STAND_IN}, {"poll", "me", "listen"});
  test::Background sleeper(test::Background::Program{"/bin/sleep"}, {"60"});
  EXPECT_FALSE(terminate_recorded_process(record(sleeper.pid(), {"poll"}, "me")));
  EXPECT_FALSE(terminate_recorded_process(record(listener.pid(), {"poll"}, "you")));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(sleeper.pid())));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(listener.pid())));

  EXPECT_TRUE(terminate_recorded_process(record(listener.pid(), {"poll"}, "me")));
  EXPECT_EQ(listener.wait(), 128 + SIGKILL);
  EXPECT_FALSE(terminate_recorded_process(record(listener.pid(), {"poll"}, "me")))
      << "already gone";
}

TEST(Terminate, RefusesWhatMustNeverBeKilled) {
  auto self = HeldProcess::find(record(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->kill());
  for (pid_t pid : {1, ::getpgrp()}) {
    if (auto held = HeldProcess::find(record(pid))) {
      EXPECT_FALSE(held->kill()) << pid;
    }
  }
  EXPECT_TRUE(is_process_alive(current_pid()));
}

}  // namespace
}  // namespace tamsel::platform
