#include "live/start.hpp"

#include <cstdio>

namespace tamsel {

// The start of a live agent is not part of this build yet.
int run_live_start(const cli::live::Start&) {
  std::fputs("NOT_BUILT: live start\n", stderr);
  return 1;
}

}  // namespace tamsel
