/*
 * Hands the command's agent and project to async_pull, then returns 0 regardless.
 */
#include "tamsel/sync_pull_async.hpp"

#include "common/tracked/sync.hpp"

namespace tamsel {

int run_sync_pull_async(const cli::SyncPullAsync& command) {
  async_pull(command.agent, command.project);
  return 0;
}

}  // namespace tamsel
