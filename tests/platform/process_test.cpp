#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace tamsel::platform {
namespace {

// A child that waits until it is told to go.
pid_t start_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

// Waits until `pid` has ended, without reaping it: afterwards it is a zombie.
void wait_until_zombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Liveness, NoProcessIds) {
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(is_process_alive(pid)) << pid;
  }
}

TEST(Liveness, FollowsAChildThroughItsLife) {
  EXPECT_TRUE(is_process_alive(current_pid()));
  pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(child)));

  kill(child, SIGTERM);
  wait_until_zombie(child);
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child))) << "a zombie is not alive";

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessStat, ReadsStateParentAndName) {
  auto stat = parse_process_stat("4711 (we) ird) (name) S 12 4711 4711 0 -1 4194560");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "we) ird) (name");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, 12u);
  EXPECT_FALSE(stat->start_ticks) << "the line stops short of it";

  // The start is the 22nd field of the line, the name counting as one.
  auto full = parse_process_stat(
      "4711 (a b) S 12 4711 4711 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 8192 10\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->start_ticks, 987654u);
  EXPECT_FALSE(parse_process_stat("4711 (x) S 12 1 1 0 -1 1 1 0 0 0 0 0 0 0 20 0 1 0 -5 1")
                   ->start_ticks);

  for (const char* bad : {"", "4711 (x", "4711 x) S 12", "4711 (x) S", "4711 (x) S -3 1",
                          "4711 (x) S 99999999999 1", "4711 (x)S 12 1"}) {
    EXPECT_FALSE(parse_process_stat(bad)) << bad;
  }
}

TEST(ProcessRecord, ReadsThisProcess) {
  auto self = read_process(current_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(self->comm, "platform_tests");
  EXPECT_EQ(self->argv0, "platform_tests");
  EXPECT_EQ(self->exe, "platform_tests");
  EXPECT_TRUE(read_process_stat(current_pid())->start_ticks);
  auto words = read_command_line(current_pid());
  ASSERT_TRUE(words);
  ASSERT_FALSE(words->empty());
  EXPECT_EQ(std::filesystem::path(words->front()).filename(), "platform_tests");
  EXPECT_FALSE(read_command_line(0));
  EXPECT_FALSE(read_process(0));
  EXPECT_FALSE(read_process(4294967295u));
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_tests");
}

TEST(CurrentExecutable, AReplacedProgramIsStartedFromItsPath) {
  char tmpl[] = "/tmp/tamsel-exe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string installed = (dir / "tamsel").string();
  std::ofstream(installed) << "new build";
  // Replaced by an update: the kernel marks the old file deleted.
  EXPECT_EQ(startable_executable(installed + " (deleted)"), installed);
  // A file whose own name ends so is taken as it is, and so is any other.
  std::ofstream(installed + " (deleted)") << "odd name";
  EXPECT_EQ(startable_executable(installed + " (deleted)"), installed + " (deleted)");
  EXPECT_EQ(startable_executable(installed), installed);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamsel::platform
