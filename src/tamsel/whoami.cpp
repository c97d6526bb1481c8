#include "tamsel/whoami.hpp"

#include <cstdio>

#include "common/claude/hook_output.hpp"
#include "common/perch/id_validate.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/session_perch.hpp"

namespace tamsel {

std::optional<std::string> own_perch_id() {
  std::optional<std::string> found;
  if (auto session = hook_session_id(std::nullopt)) found = find_perch_holding_session(*session);
  if (!found) found = find_perch_by_parent_pid();
  if (!found || !id_is_valid(*found)) return std::nullopt;
  return found;
}

int run_whoami(const cli::Whoami&) {
  auto id = own_perch_id();
  if (!id) {
    return refuse("NO_PERCH: no active perch belongs to this session");
  }
  return write_stdout_line(*id) ? 0 : 1;
}

}  // namespace tamsel
