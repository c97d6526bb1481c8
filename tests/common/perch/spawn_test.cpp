#include "common/perch/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/stop_signal.hpp"
#include "support/background.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

int open_descriptor_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once `pid` is gone.
bool ends_soon(std::uint32_t pid) {
  return test::eventually([&] { return !platform::is_process_alive(pid); });
}

TEST(CaptureRunner, DrainsMegabytesBothWaysAtOnce) {
  std::string input(3'000'000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  ChildOptions options;
  options.input = input;
  // stderr fills from a background writer while cat echoes stdin to stdout.
  auto run = run_program("/bin/sh",
                         {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2 & cat; wait"}, options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_FALSE(run->timed_out);
  EXPECT_TRUE(run->out == input) << "stdout holds " << run->out.size() << " bytes";
  EXPECT_EQ(run->err, std::string(3'000'000, 'e'));
  EXPECT_EQ(run->input_error, 0);

  auto captured = spawn_capture_no_inherit(
      "/bin/sh", {"-c", "head -c 2500000 /dev/zero; head -c 2500000 /dev/zero >&2"}, {});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(captured->stdout.size(), 2'500'000u);
  EXPECT_EQ(captured->stderr.size(), 2'500'000u);
}

TEST(Runner, InputTheChildNeverReadsNeitherHangsNorKillsUs) {
  ChildOptions options;
  options.input = std::string(5'000'000, 'x');
  auto run = run_program("/bin/sh", {"-c", "exit 4"}, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->input_error, EPIPE);  // reported, for the caller to log
}

TEST(CaptureRunner, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  for (auto [script, code] : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                              Case{"kill -TERM $$", 128 + 15}, Case{"kill -KILL $$", 128 + 9}}) {
    auto run = spawn_capture_no_inherit("/bin/sh", {"-c", script}, {});
    ASSERT_TRUE(run) << script;
    EXPECT_EQ(run->exit_code, code) << script;
  }
}

TEST(CaptureRunner, ExitCodesSurviveASigchldLeftIgnored) {
  // A parent may start us with SIGCHLD ignored, and the kernel would then reap
  // our children itself. Set again before every run: the runner must cope
  // each time, not only the first.
  for (int i = 0; i < 5; ++i) {
    ::signal(SIGCHLD, SIG_IGN);
    auto run = spawn_capture_no_inherit("/bin/sh", {"-c", "exit 3"}, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 3) << "run " << i;
  }
  ::signal(SIGCHLD, SIG_DFL);
}

TEST(CaptureRunner, MissingProgramFailsAndLeaksNothing) {
  int before = open_descriptor_count();
  auto run = spawn_capture_no_inherit("/no/such/dir/program", {}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "CreateProcessW failed");
  auto on_path = spawn_capture_no_inherit("tamsel-no-such-program", {}, {});
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error(), "CreateProcessW failed");
  auto general = run_program("tamsel-no-such-program", {});
  ASSERT_FALSE(general);
  EXPECT_EQ(general.error().kind, SpawnError::Kind::not_found);
  EXPECT_EQ(general.error().message,
            "cannot start tamsel-no-such-program: No such file or directory");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(CaptureRunner, PassesArgumentsAsTheyAre) {
  const std::vector<std::string> args = {"a b",        "\"quoted\"", "trail\\", "$HOME",
                                         "; rm -rf x", "",           "--"};
  auto run = spawn_capture_no_inherit("printf",
                                      [&] {
                                        std::vector<std::string> v{"%s|"};
                                        v.insert(v.end(), args.begin(), args.end());
                                        return v;
                                      }(),
                                      {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout, "a b|\"quoted\"|trail\\|$HOME|; rm -rf x||--|");
}

TEST(CaptureRunner, ChildHasNoInputAndNoDescriptorOfOurs) {
  int leaky = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaky, 3);
  auto run = spawn_capture_no_inherit("/bin/sh", {"-c", "cat; ls /proc/$$/fd"}, {});
  close(leaky);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout, "0\n1\n2\n") << "stdin gave end of input at once, fds 0-2 only";
}

TEST(CaptureRunner, EnvironmentIsOursOrExactlyThePairs) {
  test::ScratchHome scratch;
  scratch.set_env("TAMSEL_SPAWN_MARK", "inherited");
  auto inherited = spawn_capture_no_inherit("/bin/sh", {"-c", "echo \"$TAMSEL_SPAWN_MARK\""}, {});
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout, "inherited\n");

  auto exact = spawn_capture_no_inherit("/usr/bin/env", {}, {{"B", "two words"}, {"A", "1"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout, "B=two words\nA=1\n");
}

TEST(Runner, ChangesEnvironmentFolderAndInput) {
  test::ScratchHome scratch;
  scratch.set_env("GIT_DIR", "/elsewhere");
  scratch.set_env("GIT_AUTHOR_NAME", "someone");
  scratch.set_env("TAMSEL_KEEP", "kept");
  ChildOptions options;
  options.cwd = scratch.root();
  options.input = "line one\nline two\n";
  options.set_env = {{"LC_ALL", "C"}, {"TAMSEL_KEEP", "replaced"}};
  options.unset_env = {"GIT_DIR", "GIT_AUTHOR_*"};
  auto run = run_program("/bin/sh",
                         {"-c",
                          "pwd; wc -l; echo \"${GIT_DIR-unset} ${GIT_AUTHOR_NAME-unset} "
                          "$LC_ALL $TAMSEL_KEEP\"; echo oops >&2"},
                         options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, scratch.root().string() + "\n2\nunset unset C replaced\n");
  EXPECT_EQ(run->err, "oops\n");

  options.capture_stderr = false;
  auto quiet = run_program("/bin/sh", {"-c", "echo oops >&2"}, options);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->err, "");

  options.cwd = scratch.root() / "missing";
  auto bad = run_program("/bin/sh", {"-c", "true"}, options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SpawnError::Kind::bad_cwd);
}

TEST(Runner, TimeOutKillsTheWholeGroupAndReapsIt) {
  ChildOptions options;
  options.timeout = 1500ms;
  // The child ignores SIGTERM; its grandchild holds both output pipes.
  auto run = run_program("/bin/sh",
                         {"-c", "trap '' TERM; sleep 60 & echo $!; sleep 60; echo never"}, options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, 128 + 9);
  auto grandchild = static_cast<std::uint32_t>(std::strtoul(run->out.c_str(), nullptr, 10));
  ASSERT_GT(grandchild, 0u) << run->out;
  EXPECT_TRUE(ends_soon(grandchild));
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child left unreaped";
}

TEST(Runner, WaitsForAGrandchildThatHoldsThePipes) {
  auto run = run_program("/bin/sh", {"-c", "(sleep 0.3; echo late) & echo early"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "early\nlate\n");
  EXPECT_FALSE(run->timed_out);
}

// A loop's captured child ends with the loop: killed, the kernel's
// parent-death signal reaches it; stopped by a signal the loop catches, the
// stop is passed on and the loop learns how the child ended. The loop is a
// process of its own here, forked from the test.
TEST(CaptureRunner, TheChildEndsWithItsCallerWhateverEndsIt) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    test::ScratchHome scratch;
    const auto marker = scratch.root() / "child";
    const pid_t loop = ::fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
      platform::catch_stop_signals();
      auto run = spawn_capture_no_inherit(
          "/bin/sh", {"-c", "echo $$ > \"$0.part\"; mv \"$0.part\" \"$0\"; exec sleep 60",
                      marker.string()},
          {});
      ::_exit(run ? run->exit_code : 99);
    }
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }));
    const auto child = static_cast<std::uint32_t>(std::stoul(read_file(marker)));
    EXPECT_TRUE(platform::is_process_alive(child));
    ::kill(loop, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(loop, &status, 0), loop);
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << "the child ended by the stop passed on";
    }
    EXPECT_TRUE(ends_soon(child)) << "signal " << signal;
  }
}

TEST(DetachedSpawn, StartsAProcessThatIsNotOurs) {
  test::ScratchHome scratch;
  auto marker = scratch.root() / "started";
  auto pid = spawn_detached_no_inherit(
      "/bin/sh", {"-c", "echo $$ > \"$0\"; env >> \"$0\"; exec sleep 60", marker.string()},
      {{"PATH", "/usr/bin:/bin"}, {"TAMSEL_DETACHED", "yes"}});
  ASSERT_TRUE(pid) << pid.error();
  (void)test::eventually(
      [&] { return read_file(marker).find("TAMSEL_DETACHED") != std::string::npos; });
  std::string seen = read_file(marker);
  EXPECT_EQ(seen.substr(0, seen.find('\n')), std::to_string(*pid));
  EXPECT_NE(seen.find("TAMSEL_DETACHED=yes\n"), std::string::npos);
  EXPECT_EQ(seen.find("VMR_HOME="), std::string::npos) << "the pairs replace our environment";
  EXPECT_TRUE(platform::is_process_alive(*pid));
  EXPECT_NE(getsid(static_cast<pid_t>(*pid)), getsid(0));
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "neither fork is our child any more";
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(*pid));

  auto missing = spawn_detached_no_inherit("/no/such/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start /no/such/program: No such file or directory");
  auto not_executable = spawn_detached_no_inherit(marker, {}, {});
  EXPECT_FALSE(not_executable) << "a failed exec is reported, not a pid";
}

// A start returns with a process that already shows its command line: a
// look at it right away (as a start does, to see that what it started is up)
// must not take it for someone else's. Each start is a fresh chance to meet
// the moment an exec has let go of us but shows no words yet.
TEST(DetachedSpawn, ReturnsOnceTheCommandLineShows) {
  for (int round = 0; round < 80; ++round) {
    auto pid = spawn_detached_no_inherit("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(pid) << pid.error();
    auto words = platform::read_command_line(*pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(words);
    ASSERT_EQ(*words, (std::vector<std::string>{"/bin/sleep", "30"})) << "round " << round;
  }
}

TEST(DetachedSpawn, GetsItsStandardStreamsWhenOursAreClosed) {
  test::ScratchHome scratch;
  auto marker = scratch.root() / "stdin";
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);  // /dev/null, opened for the child, now lands on descriptor 0
  auto pid = spawn_detached_no_inherit(
      "/bin/sh",
      {"-c", "readlink /proc/$$/fd/0 > \"$0.part\"; mv \"$0.part\" \"$0\"", marker.string()}, {});
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(pid) << pid.error();
  (void)test::eventually([&] { return std::filesystem::exists(marker); });
  EXPECT_EQ(read_file(marker), "/dev/null\n");
}

// One spawn for a caller that exits soon after: the child leads a session
// of its own, with default dispositions and nothing blocked whatever ours
// are, standard streams on /dev/null and no descriptor of ours. It stays
// our child, for the system to take over once we are gone.
TEST(SpawnForExit, StartsAChildThatLeadsASessionOfItsOwn) {
  test::ScratchHome scratch;
  auto marker = scratch.root() / "seen";
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  struct sigaction ignore {}, saved_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &saved_action);
  sigset_t usr2, saved_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &saved_mask);
  // The shell blocks every signal for a moment while it forks, so the masks
  // are read by its child, which starts again from the shell's own.
  auto pid = spawn_for_exit_no_inherit(
      "/bin/sh",
      {"-c",
       "exec > \"$0.part\"; cut -d' ' -f6 /proc/$$/stat; grep -E '^Sig(Blk|Ign)' /proc/self/status;"
       " ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2; mv \"$0.part\" \"$0\"",
       marker.string()},
      {{"PATH", "/usr/bin:/bin"}});
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGUSR1, &saved_action, nullptr);
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
  EXPECT_EQ(status, 0);
  // The C library keeps two signals of its own (32 and 33) ignored in a
  // child it spawns; every signal a program may use is at its default.
  std::string seen = read_file(marker);
  const auto ignored = seen.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << seen;
  const auto ignored_mask = std::stoull(seen.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored_mask & ~0x180000000ull, 0u) << seen;
  seen.erase(ignored, 8 + 16 + 1);
  EXPECT_EQ(seen, std::to_string(*pid) + "\nSigBlk:\t0000000000000000\n0\n1\n2\n/dev/null\n/dev/null\n");

  auto missing = spawn_for_exit_no_inherit("/no/such/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start /no/such/program: No such file or directory");
}

}  // namespace
}  // namespace tamsel
