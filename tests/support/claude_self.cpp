/*
 * While an instance lives, the thread's name as prctl sets it is `claude`; construction saves the
 * old name and destruction puts it back.
 */
#include "support/claude_self.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>

namespace tamsel::test {

ClaudeSelf::ClaudeSelf() {
  if (::prctl(PR_GET_NAME, saved_) != 0 || ::prctl(PR_SET_NAME, "claude") != 0) {
    throw std::runtime_error("the test process could not take the name claude");
  }
}

ClaudeSelf::~ClaudeSelf() { (void)::prctl(PR_SET_NAME, saved_); }

std::uint32_t ClaudeSelf::pid() const { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tamsel::test
