/*
 * Both older commands forward the id and has_psyche flag to run_signoff_command, passing no final
 * commune.
 */
#include "tamsel/signoff.hpp"

#include "live/signoff.hpp"

namespace tamsel {

int run_signoff(const cli::Signoff& command) {
  return run_signoff_command(command.id, command.has_psyche, std::nullopt);
}

int run_stash(const cli::Stash& command) {
  return run_signoff_command(command.id, command.has_psyche, std::nullopt);
}

}  // namespace tamsel
