/*
 * Forks children that each run one body and exit with its verdict, then reaps every child that
 * started.
 */
#include "support/forked.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace tamsel::test {

bool run_in_children(int count, const std::function<bool(int)>& body) {
  std::vector<pid_t> children;
  bool all_ok = true;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    // A failed fork stops forking, but the children already started are still waited for.
    if (pid < 0) {
      all_ok = false;
      break;
    }
    // _exit skips the destructors and atexit handlers the child inherited.
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // A child ended by a signal counts as failed.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      all_ok = false;
    }
  }
  return all_ok;
}

}  // namespace tamsel::test
