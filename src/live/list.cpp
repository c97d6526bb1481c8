/*
 * Runs `live list` by passing its flags to the shared perch listing, with live_only set.
 */
#include "live/list.hpp"

#include "common/tracked/list_print.hpp"

namespace tamsel {

int run_live_list(const cli::live::List& command) {
  return print_perch_listing(command.all, command.offline, command.here,
                             ListPrint{.verbose = command.verbose, .live_only = true});
}

}  // namespace tamsel
