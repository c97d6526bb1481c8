// Stands in for a process of ours in tests: an executable named `tamsel`
// whose command line holds the words the test gave it, and which waits,
// doing nothing, until it is killed. Built once more as `claude`, it stands
// in for a session's Claude Code process.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
