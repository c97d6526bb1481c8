/*
 * Prints every perch grouped under its Self, passing the command's flags through and never
 * limiting to live perches.
 */
#include "tamsel/list.hpp"

#include "common/tracked/list_print.hpp"

namespace tamsel {

int run_list(const cli::List& command) {
  return print_perch_listing(command.all, command.offline, command.here,
                             ListPrint{.verbose = command.verbose, .live_only = false});
}

}  // namespace tamsel
