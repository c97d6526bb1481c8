#pragma once
// File descriptors in the platform layer: the owning descriptor of the file
// helpers, and pipes for child processes.

#include "base/files.hpp"

namespace tamsel::platform {

using Fd = ::tamsel::Fd;

// A close-on-exec pipe whose two ends lie above the standard streams, so that
// moving them onto 0, 1 and 2 in a child can never clash. False (errno set)
// when it cannot be made.
bool make_pipe(Fd& read_end, Fd& write_end);

}  // namespace tamsel::platform
