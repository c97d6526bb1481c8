/*
 * Refuses every reboot with the fixed NOT_AVAILABLE line, whatever its arguments.
 */
#include "tamsel/reboot.hpp"

#include "base/error.hpp"

namespace tamsel {

int run_reboot(const cli::Reboot&) {
  return refuse(kRebootUnavailable);
}

}  // namespace tamsel
