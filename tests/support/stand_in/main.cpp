// Stands in for a process of ours in tests: an executable named `tamsel`
// whose command line holds the words the test gave it, and which waits,
// doing nothing, until it is killed.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
