/*
 * Tracing is on when VMR_TRACE is usable and not "0".
 */
#include "common/base/trace.hpp"

#include "common/base/env.hpp"

namespace tamsel::trace {

bool enabled() {
  const auto value = usable_env("VMR_TRACE");
  return value && *value != "0";
}

}  // namespace tamsel::trace
