#include "platform/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace tamsel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Until `done` holds; false when a bound for a hang passed first.
template <class Done>
bool eventually(Done done) {
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

char state_of(pid_t pid) {
  auto stat = read_process_stat(static_cast<std::uint32_t>(pid));
  return stat ? stat->state : '?';
}

// A runner that is given the processor back only after its time-out has
// passed, as on a loaded machine, finds its child ended and what it wrote
// still in the pipes: that child did not outlast its time, and everything
// it wrote is taken.
TEST(ChildRunner, AChildThatEndedBeforeALateLookIsNoTimeOut) {
  char folder[] = "/tmp/tamsel-child-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path dir = folder;
  const fs::path pid_file = dir / "pid";
  const fs::path go = dir / "go";
  // Once told to go, it writes less to each pipe than a pipe holds unread.
  const std::string script =
      "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\"; "
      "while [ ! -e \"$1\" ]; do sleep 0.01; done; "
      "head -c 40000 /dev/zero; head -c 40000 /dev/zero >&2";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto run = run_child({.program = "/bin/sh",
                          .args = {"-c", script, pid_file.string(), go.string()},
                          .timeout = 300ms});
    char verdict = 'W';
    if (!run) verdict = 'F';
    else if (run->timed_out) verdict = 'T';
    else if (run->exit_code == 0 && run->out.size() == 40000 && run->err.size() == 40000) {
      verdict = 'K';
    }
    (void)!::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);

  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  // The runner's deadline was set before the child wrote its pid.
  const auto past_the_deadline = std::chrono::steady_clock::now() + 400ms;
  ::kill(runner, SIGSTOP);
  ASSERT_TRUE(eventually([&] { return state_of(runner) == 'T'; }));
  std::ofstream(go).put('\n');
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Its parent, the runner, is stopped: the child stays a zombie.
  EXPECT_TRUE(eventually([&] { return state_of(child) == 'Z'; }));
  std::this_thread::sleep_until(past_the_deadline);
  ::kill(runner, SIGCONT);

  char verdict = '?';
  EXPECT_EQ(::read(report[0], &verdict, 1), 1);
  ::close(report[0]);
  ::waitpid(runner, nullptr, 0);
  EXPECT_EQ(verdict, 'K') << "T: taken for a time-out; W: not all of its output";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamsel::platform
