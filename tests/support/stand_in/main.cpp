// Stands in for a process of ours in tests: an executable named `tamsel`
// whose command line holds the words the test gave it, and which waits,
// doing nothing, until it is killed. Built once more as `claude`, it stands
// in for a session's Claude Code process.
//
// As every listener of ours does, it marks the home root it uses: the folder
// VMR_HOME names, when one stands there, unless TAMSEL_STAND_IN_UNMARKED is
// set (as a process of an older build, which marks none). Then it writes
// one line, "marked" or "unmarked", so that a test knows what it shows.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/folder_mark.hpp"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  bool marked = false;
  const char* home = std::getenv("VMR_HOME");
  if (home != nullptr && *home != '\0' && std::getenv("TAMSEL_STAND_IN_UNMARKED") == nullptr) {
    if (auto folder = tamsel::platform::folder_id(home)) {
      marked = tamsel::platform::mark_folder(home, *folder);
    }
  }
  const std::string_view said = marked ? "marked\n" : "unmarked\n";
  (void)!::write(STDOUT_FILENO, said.data(), said.size());
  for (;;) ::pause();
}
