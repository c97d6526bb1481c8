/*
 * Any usable VMR_TRACE value except "0" turns tracing on.
 */
#include "base/trace.hpp"

#include "base/env.hpp"

namespace tamsel::trace {

bool enabled() {
  const auto value = usable_env("VMR_TRACE");
  return value && *value != "0";
}

}  // namespace tamsel::trace
