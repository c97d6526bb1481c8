/*
 * Starts the executable named by TAMSEL_STAND_IN with the given words in a forked child that runs
 * under the user ids from client_user(), chosen by Ids. When no child can be started, why_not_
 * holds the reason. A close-on-exec pipe carries the child's errno back if switching ids or exec
 * fails. After a good exec, the parent waits until the child's /proc cmdline is filled. The
 * destructor kills and reaps the child.
 */
#include "support/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/real_client.hpp"

// Passed to execve, so the child keeps this process's environment.
extern char** environ;

namespace tamsel::test {

OtherUserStandIn::OtherUserStandIn(const std::vector<std::string>& words, Ids ids) {
  const ClientUser& user = client_user();
  if (!user.why_not.empty()) {
    why_not_ = user.why_not;
    return;
  }
  if (!user.switched) {
    why_not_ = "only root can start a process of another user";
    return;
  }
  const uid_t own = ::getuid();
  // With Both, real and effective are the other user's; RealOnly keeps the effective id this
  // process's own, and EffectiveOnly keeps the real id.
  const uid_t real = ids == Ids::EffectiveOnly ? own : user.uid;
  const uid_t effective = ids == Ids::RealOnly ? own : user.uid;
  // Made before the fork: the child makes plain system calls only.
  std::vector<std::string> argv_words{TAMSEL_STAND_IN};
  argv_words.insert(argv_words.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why_not_ = std::string("no pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // The child's standard input, output and error all go to /dev/null.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
    }
    // Supplementary groups are dropped, and the gid changes only for Both; it changes before the
    // uid because a process that has dropped root can no longer change its groups. setresuid sets
    // the saved id to the effective one.
    const bool switched = ::setgroups(0, nullptr) == 0 &&
                          (ids != Ids::Both || ::setresgid(user.gid, user.gid, user.gid) == 0) &&
                          ::setresuid(real, effective, effective) == 0;
    if (switched) ::execve(argv[0], argv.data(), environ);
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    why_not_ = std::string("no fork: ") + std::strerror(errno);
    return;
  }
  // The pipe closes on the exec; a word on it is the child's failure.
  int failure = 0;
  ssize_t got = 0;
  // The parent has closed its write end, so a successful exec closes the last writer and read
  // returns 0; any other result means the child reported a failure.
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got != 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    why_not_ =
        "uid " + std::to_string(user.uid) + " cannot run the stand-in: " + std::strerror(failure);
    return;
  }
  // The descriptor closes before the new program's words are in place.
  const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
  if (!eventually([&] { return !read_file(cmdline).empty(); })) {
    why_not_ = "the stand-in's command line never showed";
  }
}

OtherUserStandIn::~OtherUserStandIn() {
  // A pid of zero or below means no child is running.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tamsel::test
