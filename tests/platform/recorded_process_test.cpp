#include "platform/recorded_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>

#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/other_user.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::platform {
namespace {

using namespace std::chrono_literals;

RecordedProcess record(pid_t pid, std::vector<IdPlace> commands = {}, std::string id = {},
                       FileTime recorded = std::chrono::system_clock::now()) {
  return RecordedProcess{.pid = static_cast<std::uint32_t>(pid),
                         .recorded = recorded,
                         .commands = std::move(commands),
                         .id = std::move(id)};
}

// A home for the stand-ins to mark, as every listener of ours marks its own:
// one that marks none would hold up any stop beside this test that meets
// its id.
struct MarkedHome {
  MarkedHome() { std::filesystem::create_directories(scratch.vmr_home()); }
  test::ScratchHome scratch;
};

// Once its start is through, so that its words show.
void wait_for_words(const test::Background& process) {
  ASSERT_TRUE(test::eventually([&] {
    auto words = read_command_line(static_cast<std::uint32_t>(process.pid()));
    return words && !words->empty();
  }));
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
  const MarkedHome home;
  test::Background listener(test::Background::Program{TAMSEL_STAND_IN}, {"poll", "me", "listen"});
  test::Background claude(test::Background::Program{TAMSEL_CLAUDE_STAND_IN}, {});
  test::Background sleeper(test::Background::Program{"/bin/sleep"}, {"60"});
  for (const test::Background* process : {&listener, &claude, &sleeper}) wait_for_words(*process);
  const auto now = std::chrono::system_clock::now();
  const std::vector<IdPlace> poll{{"poll", 0}};
  const struct {
    const char* what;
    RecordedProcess record;
    bool alive;
  } cases[] = {
      {"the listener", record(listener.pid(), poll, "me"), true},
      {"one of its commands", record(listener.pid(), {{"_spine-wrapper", 0}, {"poll", 0}}, "me"),
       true},
      {"another id", record(listener.pid(), poll, "you"), false},
      {"the command is no id", record(listener.pid(), poll, "poll"), false},
      {"the mode is no id", record(listener.pid(), poll, "listen"), false},
      {"another command", record(listener.pid(), {{"_psyche-wrapper", 0}}, "me"), false},
      {"the clock stepped after its record", record(listener.pid(), poll, "me", now - 10min), true},
      {"stepped by hours", record(listener.pid(), poll, "me", now - 9h), true},
      {"started days after its record", record(listener.pid(), poll, "me", now - 48h), false},
      {"another program", record(sleeper.pid(), poll, "me"), false},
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

// The id counts only in the place where the command line that we start for
// it holds it: a process started for another id that names this one
// elsewhere (a psyche's poll names its Self after --parent) is a stranger,
// to the check and to the signal.
TEST(RecordedProcess, TheIdCountsOnlyInItsOwnPlaceOnTheCommandLine) {
  const MarkedHome home;
  const IdPlace poll{"poll", 0};
  const IdPlace wrapper{"_psyche-wrapper", 0};
  const IdPlace spine{"_spine-wrapper", 0};
  const IdPlace touch{"_touch-wrapper", 1};
  const struct {
    const char* what;
    const char* words;  // split at each blank
    std::vector<IdPlace> commands;
    std::string id;
    bool ours;
  } cases[] = {
      {"a psyche's poll is not its Self's listener",
       "poll me-psyche listen --psyche --parent me --once",
       {poll},
       "me",
       false},
      {"but the psyche's own",
       "poll me-psyche listen --psyche --parent me --once",
       {poll},
       "me-psyche",
       true},
      {"the id before a switch", "poll me listen --live", {poll}, "me", true},
      {"an option before the id", "poll --parent me me-psyche listen", {poll}, "me", false},
      {"a switch before the id", "poll --live me listen", {poll}, "me", true},
      {"an option and its value before the id", "poll --timeout 100 me", {poll}, "me", true},
      {"the id after a session option", "poll you listen --session-id me", {poll}, "me", false},
      {"the id behind --, the options first", "poll --live -- -me listen", {poll}, "-me", true},
      {"an option before -- is no id", "poll --live -- -me listen", {poll}, "--live", false},
      {"a word after the options", "poll you --live me", {poll}, "me", false},
      {"a wrapper holds its Self first",
       "_psyche-wrapper me 600 1 me-psyche-1 1",
       {wrapper},
       "me",
       true},
      {"a wrapper's session name", "_psyche-wrapper you 600 1 me 1", {wrapper}, "me", false},
      {"a spine holds its id first", "_spine-wrapper me-spine me-touch", {spine}, "me-spine", true},
      {"a touch holds its id second",
       "_touch-wrapper me-spine me-touch",
       {touch},
       "me-touch",
       true},
      {"a touch is not its spine",
       "_touch-wrapper me-spine me-touch",
       {touch, spine},
       "me-spine",
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    std::istringstream split(c.words);
    for (std::string word; split >> word;) words.push_back(word);
    test::Background process(test::Background::Program{TAMSEL_STAND_IN}, words);
    wait_for_words(process);
    const RecordedProcess recorded = record(process.pid(), c.commands, c.id);
    EXPECT_EQ(is_recorded_process_alive(recorded), c.ours) << c.what;
    if (!c.ours) {
      EXPECT_FALSE(terminate_recorded_process(recorded)) << c.what;
      EXPECT_EQ(process.wait(0ms), std::nullopt) << c.what << ": it still runs";
    }
  }
}

// A process of another user is none of ours, even to root who may read and
// signal it: its real and its effective user must both be ours.
TEST(RecordedProcess, AProcessOfAnotherUserIsNoneOfOurs) {
  using Ids = test::OtherUserStandIn::Ids;
  for (Ids ids : {Ids::Both, Ids::RealOnly, Ids::EffectiveOnly}) {
    test::OtherUserStandIn stranger({"poll", "me", "listen"}, ids);
    if (!stranger.why_not().empty()) GTEST_SKIP() << stranger.why_not();
    const RecordedProcess recorded =
        record(static_cast<pid_t>(stranger.number()), {{"poll", 0}}, "me");
    EXPECT_FALSE(is_recorded_process_alive(recorded)) << static_cast<int>(ids);
    EXPECT_FALSE(terminate_recorded_process(recorded)) << static_cast<int>(ids);
    EXPECT_TRUE(is_process_alive(stranger.number())) << static_cast<int>(ids);
  }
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
  const MarkedHome home;
  test::Background listener(test::Background::Program{TAMSEL_STAND_IN}, {"poll", "me", "listen"});
  test::Background sleeper(test::Background::Program{"/bin/sleep"}, {"60"});
  wait_for_words(listener);
  const auto stepped = std::chrono::system_clock::now() - 10min;
  const std::vector<IdPlace> poll{{"poll", 0}};
  EXPECT_FALSE(terminate_recorded_process(record(sleeper.pid(), poll, "me", stepped)));
  EXPECT_FALSE(terminate_recorded_process(record(listener.pid(), poll, "you")));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(sleeper.pid())));
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(listener.pid())));

  // Its record written, by the clock as it now is, before it started.
  EXPECT_TRUE(terminate_recorded_process(record(listener.pid(), poll, "me", stepped)));
  EXPECT_EQ(listener.wait(), 128 + SIGKILL);
  EXPECT_FALSE(terminate_recorded_process(record(listener.pid(), poll, "me"))) << "already gone";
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
