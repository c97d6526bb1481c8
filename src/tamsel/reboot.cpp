#include "tamsel/reboot.hpp"

#include "common/base/error.hpp"

namespace tamsel {

int run_reboot(const cli::Reboot&) {
  return refuse(kRebootUnavailable);
}

}  // namespace tamsel
