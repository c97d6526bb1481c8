#include "tamsel/reboot.hpp"

#include <cstdio>

namespace tamsel {

int run_reboot(const cli::Reboot&) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kRebootUnavailable.size()),
               kRebootUnavailable.data());
  return 1;
}

}  // namespace tamsel
