/*
 * Unsets every name listed in kSelfSessionEnv from this process's environment.
 */
#include "common/claude/session_env.hpp"

#include <cstdlib>
#include <string>

namespace tamsel {

void drop_self_session_env() {
  for (std::string_view name : kSelfSessionEnv) ::unsetenv(std::string(name).c_str());
}

}  // namespace tamsel
