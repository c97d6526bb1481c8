#pragma once
// `list-working [SELF_ID]`: the working perches that are up (their `ready`
// marker is there), one "WORKING:<id>" line each, those of one Self or of
// every Self, by parent and then by worker number. An invalid SELF_ID is
// refused with "INVALID_ID:<id>" and exit status 1; an empty list prints
// nothing.

#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"

namespace tamsel {

int run_list_working(const cli::ListWorking& command);

}  // namespace tamsel
