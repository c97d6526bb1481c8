/*
 * Tests the git runner: run_git and run_git_with_timeout start whatever git is first on PATH with
 * a scrubbed environment, optional input and a timeout. They return the trimmed output or a
 * GitError, whose display trims and redacts the message; git_output_500ms is the short-timeout
 * form that takes a directory. Most tests put a shell script named git first on PATH, whose
 * argument picks a behaviour, so exit codes, odd output bytes, lingering descendants and a stolen
 * wait can be produced on demand.
 */
#include "common/tracked/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// A stand-in `git` first on PATH. The first argument it knows picks what it
// does; "hang" leaves a child of its own running and records both pids;
// "held" ends at once and leaves a child of its own holding its outputs.
constexpr const char* kFakeGit = R"SH(#!/bin/sh
for a in "$@"; do
  case "$a" in
    record)
      for b in "$@"; do echo "arg:$b"; done
      echo "LC_ALL=${LC_ALL-unset}"
      echo "GIT_DIR=${GIT_DIR-unset}"
      echo "GIT_AUTHOR_NAME=${GIT_AUTHOR_NAME-unset}"
      echo "GIT_COMMITTER_EMAIL=${GIT_COMMITTER_EMAIL-unset}"
      echo "EXTRA=${EXTRA-unset}"
      echo "stdin:$(cat)"
      exit 0 ;;
    hang)
      sleep 30 &
      echo $! > "$FAKE_DIR/child.pid"
      echo $$ > "$FAKE_DIR/self.pid"
      echo partial
      wait
      exit 0 ;;
    held)
      sleep 30 &
      echo $! > "$FAKE_DIR/held.tmp" && mv "$FAKE_DIR/held.tmp" "$FAKE_DIR/held.pid"
      echo $$ > "$FAKE_DIR/self.tmp" && mv "$FAKE_DIR/self.tmp" "$FAKE_DIR/self.pid"
      exit 0 ;;
    blank) printf '  \n\t \n'; exit 0 ;;
    fail) echo "bad thing" >&2; exit 3 ;;
    binary) printf '\377ok\n'; exit 0 ;;
  esac
done
exit 0
)SH";

using GitRunnerHome = test::HomeTest;

// Writes the script into a bin folder of the scratch root, makes it executable and puts that
// folder before the inherited PATH; FAKE_DIR tells the script where to leave its pid files.
class GitRunnerTest : public test::HomeTest {
 protected:
  void SetUp() override {
    bin = scratch.root() / "bin";
    test::write_file(bin / "git", kFakeGit);
    chmod((bin / "git").c_str(), 0755);
    scratch.set_env("FAKE_DIR", scratch.root().string());
    scratch.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  std::filesystem::path bin;
};

// Reads a pid that the script wrote to a file.
std::uint32_t read_pid(const std::filesystem::path& file) {
  return static_cast<std::uint32_t>(std::stoul(test::read_file(file)));
}

// Polls, through the test helper's retry loop, until the process is no longer alive.
bool gone_soon(std::uint32_t pid) {
  return test::eventually([&] { return !platform::is_process_alive(pid); });
}

TEST_F(GitRunnerTest, EveryChildGetsTheScrubbedEnvironmentAndNoExtTransport) {
  scratch.set_env("GIT_DIR", "/elsewhere");
  scratch.set_env("GIT_AUTHOR_NAME", "Mallory");
  scratch.set_env("GIT_COMMITTER_EMAIL", "m@example.invalid");
  scratch.set_env("LC_ALL", "de_DE.UTF-8");
  // The output shows that the runner prepends -c protocol.ext.allow=never, passes an argument with
  // a space as one word, forces LC_ALL=C, unsets the GIT_ variables set above, adds the per-run
  // EXTRA and feeds the input on stdin.
  auto out = run_git({"record", "two words"},
                     GitRun{.input = "fed", .timeout = 5s, .env = {{"EXTRA", "yes"}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "arg:-c\narg:protocol.ext.allow=never\narg:record\narg:two words\n"
            "LC_ALL=C\nGIT_DIR=unset\nGIT_AUTHOR_NAME=unset\nGIT_COMMITTER_EMAIL=unset\n"
            "EXTRA=yes\nstdin:fed");
}

TEST_F(GitRunnerTest, StandardInputIsEmptyWithoutInput) {
  // No input and empty input both give the child an empty stdin, so cat ends at once instead of
  // waiting.
  auto none = run_git_with_timeout({"record"}, std::nullopt, 5s);
  auto empty = run_git_with_timeout({"record"}, std::string(), 5s);
  ASSERT_TRUE(none && empty);
  EXPECT_TRUE(none->ends_with("stdin:"));
  EXPECT_TRUE(empty->ends_with("stdin:"));
}

TEST_F(GitRunnerTest, OutcomesOfFinishedChildren) {
  auto blank = run_git_with_timeout({"blank"}, std::nullopt, 5s);
  ASSERT_TRUE(blank);
  // Output made only of whitespace trims to empty.
  EXPECT_EQ(*blank, "");

  auto fail = run_git_with_timeout({"fail"}, std::nullopt, 5s);
  ASSERT_FALSE(fail);
  // A nonzero exit carries stderr untrimmed, while display trims it.
  EXPECT_EQ(fail.error(), (GitError{GitError::Kind::Nonzero, "bad thing\n"}));
  EXPECT_EQ(display(fail.error()), "git: nonzero exit: bad thing");

  auto binary = run_git_with_timeout({"binary"}, std::nullopt, 5s);
  ASSERT_TRUE(binary);
  // The byte that is not UTF-8 is replaced by the Unicode replacement character, and the trailing
  // newline is trimmed.
  EXPECT_EQ(*binary, "\xEF\xBF\xBDok");
  // The 500 ms form yields nothing for output that needed replacing or for a failing exit, but an
  // empty string for blank output.
  EXPECT_FALSE(git_output_500ms(scratch.root(), {"binary"}));
  EXPECT_FALSE(git_output_500ms(scratch.root(), {"fail"}));
  EXPECT_EQ(git_output_500ms(scratch.root(), {"blank"}), "");
}

TEST_F(GitRunnerTest, AHangingGitIsKilledWithItsChildrenAtItsTimeOut) {
  // Both the script and its own background child must be gone, so the kill reaches git's
  // descendants and not only git.
  auto out = run_git_with_timeout({"hang"}, std::nullopt, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, GitError::Kind::Timeout);
  EXPECT_EQ(display(out.error()), "git: timed out");
  EXPECT_TRUE(gone_soon(read_pid(scratch.root() / "self.pid")));
  EXPECT_TRUE(gone_soon(read_pid(scratch.root() / "child.pid")));

  // Removing the old pid file ensures the next read sees the child of this second run.
  std::filesystem::remove(scratch.root() / "child.pid");
  EXPECT_FALSE(git_output_500ms(scratch.root(), {"hang"}));
  EXPECT_TRUE(gone_soon(read_pid(scratch.root() / "child.pid")));
}

// Git's end is taken by someone else (here another thread of ours, while a
// child git left behind still holds its outputs open, so the runner cannot
// get there first): the wait fails, which is an I/O failure, not a git
// that is unavailable.
TEST_F(GitRunnerTest, AnEndThatCannotBeWaitedForIsAnIoFailure) {
  // The reaper waits for the script's pid file and reaps the script itself with waitpid, so the
  // runner's own wait finds no child. It then kills the held sleep so that the outputs close and
  // the runner stops reading.
  const std::filesystem::path self = scratch.root() / "self.pid";
  std::thread reaper([&] {
    if (!test::eventually([&] { return std::filesystem::exists(self); })) return;
    int status = 0;
    (void)::waitpid(static_cast<pid_t>(read_pid(self)), &status, 0);
    ::kill(static_cast<pid_t>(read_pid(scratch.root() / "held.pid")), SIGKILL);
  });
  auto out = run_git_with_timeout({"held"}, std::nullopt, 30s);
  reaper.join();
  ASSERT_FALSE(out);
  // The failed wait surfaces as an Io error carrying the ECHILD message.
  EXPECT_EQ(out.error(), (GitError{GitError::Kind::Io, "No child processes"}));
  EXPECT_EQ(display(out.error()), "git: io error: No child processes");
}

TEST_F(GitRunnerHome, RealGitAndMissingGit) {
  // Uses the real git from the inherited PATH; the version line comes back without its newline.
  auto version = run_git_with_timeout({"--version"}, std::nullopt, 5s);
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->starts_with("git version ")) << *version;
  EXPECT_FALSE(version->ends_with("\n"));
  EXPECT_FALSE(git_output_500ms(scratch.root(), {"rev-parse", "HEAD"}));  // not a repository

  std::filesystem::create_directories(scratch.root() / "empty");
  // A PATH holding only an empty folder makes the spawn fail.
  scratch.set_env("PATH", (scratch.root() / "empty").string());
  auto missing = run_git_with_timeout({"--version"}, std::nullopt, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(display(missing.error()), "git: spawn failed (binary missing?)");
  EXPECT_FALSE(git_output_500ms(scratch.root(), {"--version"}));
}

TEST(GitErrorDisplay, TrimsAndRedacts) {
  EXPECT_EQ(display(GitError{GitError::Kind::Io, "Broken pipe"}), "git: io error: Broken pipe");
  // Display drops the leading and trailing newlines and masks the credentials before the host in
  // the URL.
  EXPECT_EQ(display(GitError{GitError::Kind::Nonzero,
                             "\nfatal: unable to access 'https://u:pw@h/r.git/': refused\n"}),
            "git: nonzero exit: fatal: unable to access 'https://***@h/r.git/': refused");
}

}  // namespace
}  // namespace tamsel
