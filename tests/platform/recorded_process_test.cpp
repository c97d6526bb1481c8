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

RecordedProcess claude_record(pid_t pid, FileTime recorded = std::chrono::system_clock::now()) {
  return RecordedProcess{
      .pid = static_cast<std::uint32_t>(pid), .recorded = recorded, .claude_code = true};
}

// The stand-in passes for `tamsel poll me listen`, the other one for Claude
// Code; a real sleep is another program that may have taken a recorded id.
// A record written minutes before its process started is one whose clock has
// been stepped forward since; days before, another process.
TEST(RecordedProcess, IsTheOneOnlyWhileItRunsWhatTheRecordNamesStartedByItsRecord) {
  test::Background listener(test::Background::Program{TAMSEL_STAND_IN}, {"poll", "me", "listen"});
  test::Background claude(test::Background::Program{TAMSEL_CLAUDE_STAND_IN}, {});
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
      {"the clock stepped after its record", record(listener.pid(), {"poll"}, "me", now - 10min),
       true},
      {"stepped by hours", record(listener.pid(), {"poll"}, "me", now - 9h), true},
      {"started days after its record", record(listener.pid(), {"poll"}, "me", now - 48h), false},
      {"another program", record(sleeper.pid(), {"poll"}, "me"), false},
      {"Claude Code", claude_record(claude.pid()), true},
      {"Claude Code, the clock stepped", claude_record(claude.pid(), now - 10min), true},
      {"Claude Code, started days after", claude_record(claude.pid(), now - 48h), false},
      {"no Claude Code but a sleep", claude_record(sleeper.pid()), false},
      {"no Claude Code but this program", claude_record(listener.pid()), false},
      {"any program will do", record(sleeper.pid()), true},
      {"any program, started days after", record(sleeper.pid(), {}, {}, now - 48h), false},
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
  const auto stepped = std::chrono::system_clock::now() - 10min;
  EXPECT_FALSE(terminate_recorded_process(record(sleeper.pid(), {"poll"}, "me", stepped)));
  EXPECT_FALSE(terminate_recorded_process(record(listener.pid(), {"poll"}, "you")));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(sleeper.pid())));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(listener.pid())));

  // Its record written, by the clock as it now is, before it started.
  EXPECT_TRUE(terminate_recorded_process(record(listener.pid(), {"poll"}, "me", stepped)));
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
