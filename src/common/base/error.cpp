/*
 * Reports a fatal message and ends the process with status 1.
 */
#include "common/base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamsel {

void fatal(std::string_view message) {
  // Flushed first so pending standard output appears before the message.
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

}  // namespace tamsel
