#pragma once
// `poll <id> [MODE]`: the listener of an agent. It sets its perch up, holds a
// registered loopback listener and prints every message it receives or finds
// queued as one event line, until it is stopped (SIGINT, SIGTERM), its pulse
// interval passes, or with --once after the first. `setup <id> [MODE]` sets a
// perch up without listening.

#include <filesystem>
#include <functional>
#include <optional>

#include "cli/records.hpp"

namespace tamsel {

struct PollHooks {
  // A newer installed executable to hand the listener over to, if any.
  std::function<std::optional<std::filesystem::path>()> successor;
};

// The process's exit status. A hand-over outside a wrapper replaces the
// process and does not return.
int run_poll(const cli::Poll& poll, const PollHooks& hooks = {});
int run_setup(const cli::Setup& setup);

}  // namespace tamsel
